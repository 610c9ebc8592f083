/*
 * C interface of the processing library "libzvproc.so", for programs outside the suite.
 *
 * The library works against one core object: either it loads the core library from a path
 * (zvpLoadZarvoCore) or the caller hands over the zv::IZarvo of a core it already runs
 * (zvpSetIZarvo). The engine families (names beginning with zvpCl for clustering, zvpSi for
 * spectral imaging) name their engines by handles and keep their own last-error texts.
 *
 * Results are int codes: 0 for success, a negative value for failure. Texts go out only
 * through the last-error functions, into buffers the caller owns; they are always
 * zero-terminated and cut when the buffer is too small.
 *
 * Calling order: load the core (or hand one over), create engines, use them, free them,
 * then unload the core (only when the library loaded it).
 */
#ifndef ZVPROC_H
#define ZVPROC_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define ZVP_API __attribute__((visibility("default")))
#else
#define ZVP_API
#endif

/* An engine handle: a number from 1 up that crosses the interface as a pointer; 0 is never a
 * handle. Handles are counted per family and never reused in the life of the process. */
typedef void* ZvpHandle;

/* A load of the core library failed; or a last-error function got a null buffer or size 0. */
#define ZVP_ERR_GENERAL (-1)
/* The handle names no engine of the family ("Invalid handle."). */
#define ZVP_ERR_INVALID_HANDLE (-3)

/* ---- core binding ---------------------------------------------------------------------- */

/* Loads the core library at path and initialises it with the argument count and vector (for
 * instance "-i" and the path of a "zarvo.ini"). 0, or -1 with the last error set. While a
 * core library loaded by this call is in use, a further call loads nothing and returns 0. */
ZVP_API int zvpLoadZarvoCore(const char* path, int argc, const char** argv);
/* Ends and closes a core library that zvpLoadZarvoCore loaded: 0, or the nonzero result of
 * closing it. Without one it does nothing and returns 0 (a core handed over stays set). */
ZVP_API int zvpUnloadZarvoCore(void);
/* Hands over the zv::IZarvo of a core the caller runs (null forgets it). */
ZVP_API void zvpSetIZarvo(void* zarvo);
/* The current core object (a zv::IZarvo*), null when there is none. */
ZVP_API void* zvpGetIZarvo(void);
/* Copies the text of the last failed load into buffer (size bytes). 0; -1 for a null buffer
 * or a size of 0. */
ZVP_API int zvpGetLastError(char* buffer, unsigned size);

/* ---- clustering family ----------------------------------------------------------------- */

/* Loads the core library at path unless a core object is already set (then 0 and nothing
 * loaded). 0, or -1 with the binding's text as the family's last error. */
ZVP_API int zvpClLoadZarvoCore(const char* path);
ZVP_API int zvpClUnloadZarvoCore(void);
ZVP_API void zvpClSetIZarvo(void* zarvo);
ZVP_API void* zvpClGetIZarvo(void);
/* The last error of the engine named by handle or, when the handle names none (0 for
 * instance), the family's own last error. 0; -1 for a null buffer or a size of 0. */
ZVP_API int zvpClGetLastError(ZvpHandle handle, char* buffer, unsigned size);

/* ---- spectral-imaging family ----------------------------------------------------------- */

ZVP_API int zvpSiLoadZarvoCore(const char* path);
ZVP_API int zvpSiUnloadZarvoCore(void);
ZVP_API void zvpSiSetIZarvo(void* zarvo);
ZVP_API void* zvpSiGetIZarvo(void);
ZVP_API int zvpSiGetLastError(ZvpHandle handle, char* buffer, unsigned size);

#ifdef __cplusplus
}
#endif

#endif /* ZVPROC_H */
