/* The engine library's C interface: one JSON call and the release of its reply. */
#ifndef VELKIN_H
#define VELKIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs `method` with the JSON argument `args` (NULL or "" means "{}") and returns
 * the reply envelope {"ok":...,"result":...,"error":{"code","message"}} as a
 * NUL-terminated UTF-8 text allocated with malloc. Never NULL; pass it to
 * VelkinFree exactly once. Both arguments are copied before the call returns. */
char* VelkinCall(const char* method, const char* args);

/* Releases a reply of VelkinCall. */
void VelkinFree(char* reply);

typedef char* (*VelkinCallFn)(const char*, const char*);
typedef void (*VelkinFreeFn)(char*);

#ifdef __cplusplus
}
#endif

#endif
