/*
 * The direct dependencies a shared-object file names, read from the file before it is loaded,
 * so that a plug-in built against the other build of the library is refused without ever
 * bringing that build into the process.
 */
#ifndef PLUGIN_DEPS_H
#define PLUGIN_DEPS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the ELF file at path lists soname, or soname followed by "." and a version, among
 * its DT_NEEDED entries. 0 with *needs (0 as well for a file without a dynamic section); the
 * open codes (0x6016, 0x6059, 0x601C); 0x606F for a file that is not a well-formed ELF file of
 * this machine's class and byte order; 0x6003; 0x6002 null arguments. */
int plugin_file_needs(const char *path, const char *soname, int *needs);

#ifdef __cplusplus
}
#endif

#endif /* PLUGIN_DEPS_H */
