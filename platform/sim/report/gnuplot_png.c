/* Loaded into the gnuplot that bqsim starts (LD_PRELOAD), never into bqsim:
 * every PNG writer gnuplot creates compresses at zlib level 1 with no row
 * filter. The pixels stay as drawn; the file is a few percent larger, and
 * encoding it, otherwise as costly as drawing the picture, takes a fraction
 * of the time. libpng is reached at run time, so a gnuplot without it loads
 * this as a no-op. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

typedef void* (*CreateWrite)(const char*, void*, void*, void*);
typedef void (*SetLevel)(void*, int);
typedef void (*SetFilter)(void*, int, int);

enum { kLevel = 1, kFilterNone = 0x08 /* PNG_FILTER_NONE */ };

__attribute__((visibility("default"))) void* png_create_write_struct(const char* version,
                                                                     void* error, void* onError,
                                                                     void* onWarning) {
  /* Function pointers from dlsym as POSIX has them taken. */
  CreateWrite create = NULL;
  SetLevel level = NULL;
  SetFilter filter = NULL;
  *(void**)(&create) = dlsym(RTLD_NEXT, "png_create_write_struct");
  if (create == NULL) return NULL;
  void* png = create(version, error, onError, onWarning);
  if (png == NULL) return png;
  *(void**)(&level) = dlsym(RTLD_NEXT, "png_set_compression_level");
  *(void**)(&filter) = dlsym(RTLD_NEXT, "png_set_filter");
  if (level != NULL) level(png, kLevel);
  if (filter != NULL) filter(png, 0, kFilterNone);
  return png;
}
