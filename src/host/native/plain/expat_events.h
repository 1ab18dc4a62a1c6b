// The events of a document as the host's own expat reads it, set up as the
// host's parser sets it up, to handlers of the caller's: the part of the
// reading that needs nothing of the interpreter, so that a worker can run it.
// Expat's functions come from the host's capsule, found on the interpreter's
// thread (calls/expat_reader.h: host_expat()).
#pragma once

#include <cstddef>
#include <string>

extern "C" {

// The parts of expat's interface that the host hands out, declared as expat
// declares them (the host's pyexpat.h follows them in calls/expat_reader.cpp).
typedef struct XML_ParserStruct* XML_Parser;
typedef char XML_Char;
typedef char XML_LChar;
typedef unsigned long XML_Size;
typedef unsigned char XML_Bool;

enum XML_Status { XML_STATUS_ERROR = 0, XML_STATUS_OK = 1, XML_STATUS_SUSPENDED = 2 };
enum XML_Error { XML_ERROR_NONE = 0 };

typedef struct {
  void* (*malloc_fcn)(std::size_t size);
  void* (*realloc_fcn)(void* ptr, std::size_t size);
  void (*free_fcn)(void* ptr);
} XML_Memory_Handling_Suite;

typedef struct {
  int map[256];
  void* data;
  int (*convert)(void* data, const char* s);
  void (*release)(void* data);
} XML_Encoding;

typedef void (*XML_StartElementHandler)(void* user, const XML_Char* name, const XML_Char** atts);
typedef void (*XML_EndElementHandler)(void* user, const XML_Char* name);
typedef void (*XML_CharacterDataHandler)(void* user, const XML_Char* s, int len);
typedef void (*XML_CommentHandler)(void* user, const XML_Char* data);
typedef void (*XML_DefaultHandler)(void* user, const XML_Char* s, int len);
typedef void (*XML_StartNamespaceDeclHandler)(void* user, const XML_Char* prefix,
                                              const XML_Char* uri);
typedef void (*XML_EndNamespaceDeclHandler)(void* user, const XML_Char* prefix);
typedef void (*XML_ProcessingInstructionHandler)(void* user, const XML_Char* target,
                                                 const XML_Char* data);
typedef int (*XML_UnknownEncodingHandler)(void* data, const XML_Char* name, XML_Encoding* info);
typedef void (*XML_StartDoctypeDeclHandler)(void* user, const XML_Char* name, const XML_Char* sysid,
                                            const XML_Char* pubid, int has_internal_subset);

}  // extern "C"

namespace host::native {

// The host's expat: the functions a reading calls, as the host's capsule holds
// them, and the host's hash salt.
struct Expat {
  XML_Parser (*ParserCreate_MM)(const XML_Char* encoding, const XML_Memory_Handling_Suite* memory,
                                const XML_Char* namespace_separator);
  void (*ParserFree)(XML_Parser parser);
  int (*SetHashSalt)(XML_Parser parser, unsigned long hash_salt);  // null before expat 2.1
  void (*SetUserData)(XML_Parser parser, void* user);
  void (*SetElementHandler)(XML_Parser parser, XML_StartElementHandler start,
                            XML_EndElementHandler end);
  void (*SetCharacterDataHandler)(XML_Parser parser, XML_CharacterDataHandler handler);
  enum XML_Status (*Parse)(XML_Parser parser, const char* s, int len, int is_final);
  unsigned long salt;
};

// The allocator of a worker, which holds no lock of the host's: the C library's.
extern const XML_Memory_Handling_Suite kCLibraryMemory;

// The handlers of a reading, and their user data.
struct ExpatHandlers {
  void* user;
  XML_StartElementHandler on_start;
  XML_EndElementHandler on_end;
  XML_CharacterDataHandler on_data;
};

// The events of the document `data`, read by `expat` with the allocator
// `memory` (namespaces split at "}", the host's salt), to `handlers`: false
// where the host must parse it (an error, a DOCTYPE, a document that isn't
// ASCII-compatible).
bool read_events(const Expat& expat, const XML_Memory_Handling_Suite& memory,
                 const std::string& data, const ExpatHandlers& handlers);

}  // namespace host::native
