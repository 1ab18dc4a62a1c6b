// The parts of expat's interface that the host hands out through its capsule
// "pyexpat.expat_CAPI", declared as expat declares them, so that the host's
// own pyexpat.h can follow. The parser is the host's own expat, the one its
// ElementTree parses with.
#pragma once

#include "host/python.h"

#include <cstddef>

extern "C" {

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

#include <pyexpat.h>
