/* The library Scilab links: the scicos computational functions of the
   S-function block and of the runner's source, and the unload call. It binds
   no libmx name: the host library, with our libmx and libmex, is loaded with
   a symbol scope of its own, so that Scilab's exported mx and mex functions
   never stand in for ours. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "host_api.h"
#include "scicos.h"
#include "scicos_block4.h"

/* Exported to Scilab's link and call. */
#define BQ_EXPORT __attribute__((visibility("default")))

BQ_EXPORT void bq_sfun_xcos(scicos_block* block, int flag);
BQ_EXPORT void bq_xcos_feed(scicos_block* block, int flag);
BQ_EXPORT void bq_xcos_unload(char* name, int* result);

static void fail(const char* message) { Coserror("%s", message); }

static const bq_xcos_simulator simulator = {get_scicos_time, get_block_number, fail};

/* The host, loaded on first use and kept for the process: the block libraries
   it holds keep their module state from run to run. */
static struct {
  void* handle;
  bq_xcos_host_call_fn call;
  bq_xcos_host_unload_fn unload;
  char error[8192];
} host;

static int load_host(void) {
  if (host.call != NULL) return 1;
  Dl_info self;
  if (dladdr(&host, &self) == 0 || self.dli_fname == NULL) {
    snprintf(host.error, sizeof host.error, "bq_xcos: cannot find its own file");
    return 0;
  }
  char path[4096];
  const char* slash = strrchr(self.dli_fname, '/');
  const int dir = slash == NULL ? 0 : (int)(slash - self.dli_fname + 1);
  snprintf(path, sizeof path, "%.*slibbq_xcos_host.so", dir, self.dli_fname);
  /* RTLD_DEEPBIND: the host and the libraries it needs (our libmx and libmex)
     look in their own scope before the process's, where Scilab's are. */
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (handle == NULL) {
    snprintf(host.error, sizeof host.error,
             "bq_xcos: cannot load the host %s (%s): build the target bq_xcos_host", path,
             dlerror());
    return 0;
  }
  void* call = dlsym(handle, "bq_xcos_host_call");
  void* unload = dlsym(handle, "bq_xcos_host_unload");
  if (call == NULL || unload == NULL) {
    snprintf(host.error, sizeof host.error, "bq_xcos: %s lacks its entry points: rebuild it", path);
    dlclose(handle);
    return 0;
  }
  host.handle = handle;
  memcpy(&host.call, &call, sizeof call);
  memcpy(&host.unload, &unload, sizeof unload);
  return 1;
}

void bq_sfun_xcos(scicos_block* block, int flag) {
  if (!load_host()) {
    if (flag == Initialization) fail(host.error);
    return;
  }
  host.call(block, flag, &simulator);
}

/* The runner's source: at its k-th activation, row k of the matrix in rpar
   (ipar = [rows, columns]), split over its output ports in port order; the
   last row holds after the end. The count of activations is its one
   discrete state. */
void bq_xcos_feed(scicos_block* block, int flag) {
  if (block->nipar < 2) {
    if (flag == Initialization) fail("bq_xcos_feed: ipar must be [rows, columns]");
    return;
  }
  const int rows = block->ipar[0];
  const int columns = block->ipar[1];
  if (flag == Initialization) {
    int width = 0;
    for (int p = 0; p < block->nout; ++p) width += block->outsz[p];
    if (block->nz < 1 || rows < 1 || width != columns || block->nrpar != rows * columns) {
      fail(
          "bq_xcos_feed: needs one discrete state, rpar of rows*columns values and output "
          "widths that add up to the columns");
    }
    return;
  }
  if (flag != OutputUpdate && flag != StateUpdate) return;
  const int k = (int)block->z[0];
  if (flag == StateUpdate) {
    if (block->nevprt > 0) block->z[0] = k + 1;
    return;
  }
  const int row = k < rows ? k : rows - 1;
  int column = 0;
  for (int p = 0; p < block->nout; ++p) {
    double* y = (double*)block->outptr[p];
    for (int i = 0; i < block->outsz[p]; ++i, ++column) y[i] = block->rpar[column * rows + row];
  }
}

void bq_xcos_unload(char* name, int* result) {
  char why[512] = "";
  if (!load_host()) {
    *result = 0;
    return;
  }
  *result = host.unload(name, why, (int)sizeof why);
  if (*result < 0) fprintf(stderr, "%s\n", why);
}
