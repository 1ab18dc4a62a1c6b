// Whole files read, written and copied by descriptor, as the native paths and
// the workers both do it: plain system calls, nothing of the interpreter.
#pragma once

#include <string>

namespace host::native {

// A document larger than this is left to the host's parse, which reads it in
// pieces: the native parse holds it whole.
constexpr long long kLargestDocument = 1 << 26;

// The whole file at `path`, when it is a regular file no larger than
// kLargestDocument that can be read.
bool read_document(const char* path, std::string* data);

// All of `data` written to the descriptor `out`: false, with errno, where a
// write fails.
bool write_all(int out, const std::string& data);

// The bytes of the descriptor `in` onto `out`, from the start of each, by
// sendfile: false, with errno, where it fails.
bool send_all(int in, int out);

}  // namespace host::native
