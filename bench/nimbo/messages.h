// The messages between the benchmark host and its script: the engine's
// three, then the workloads, which run on the caller's thread.
#define NM_RUN 1
#define NM_ABORT 2
#define NM_REGISTER_NATIVES 3
#define NM_FIB 4
#define NM_LOOP 5
#define NM_FORMAT 6
#define NM_LENGTH 7
#define NM_FAULT_LOCAL 8
