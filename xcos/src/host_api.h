/* The calls between the library Scilab links (bq_xcos.c) and the host library
   it loads with its own symbol scope (xcos_host.cpp). Plain C on both sides. */
#ifndef BQ_XCOS_HOST_API_H
#define BQ_XCOS_HOST_API_H

#ifdef __cplusplus
extern "C" {
#endif

struct bq_xcos_block_view;

/* What the host needs of the simulator, handed over by the linked library so
   that the host binds no name of Scilab's itself. */
typedef struct {
  double (*time)(void);
  int (*block_number)(void);
  /* Stops the run with this one-line message. */
  void (*fail)(const char* message);
} bq_xcos_simulator;

/* One call of the scicos type-4 function, for the block `block` (a
   scicos_block*), with the simulator's services. */
typedef void (*bq_xcos_host_call_fn)(void* block, int flag, const bq_xcos_simulator* simulator);

/* Unloads the block library NAME (its file stem); 1: unloaded, 0: was not
   loaded, -1: refused, with the reason in `why` (size `size`). */
typedef int (*bq_xcos_host_unload_fn)(const char* name, char* why, int size);

#ifdef __cplusplus
}
#endif

#endif
