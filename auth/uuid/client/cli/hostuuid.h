/*
 * The host UUID tool: creates, resets and shows the persistent UUID of this host through the
 * host UUID API, one call per run. Everything it prints goes to standard output; its result is
 * the API's code (21 for a wrong command line, 0 for help), which the program exits with.
 */
#ifndef HOSTUUID_H
#define HOSTUUID_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the command line (argv[0] is the program's name) and returns the exit status. */
int hostuuid_main(int argc, char **argv);

/* "Operation completed successfully." for 0, "Error %2d: <text>" for 1 to 25, nothing else. */
void PrintError(int code);
/* The five lines of the usage. */
void PrintUsage(void);

#ifdef __cplusplus
}
#endif

#endif /* HOSTUUID_H */
