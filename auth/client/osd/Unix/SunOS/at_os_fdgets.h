/*
 * Line reading from a descriptor for the Solaris build of the operating-system layer, and the
 * install directory it reads with it.
 */
#ifndef AT_OS_FDGETS_H
#define AT_OS_FDGETS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The longest line my_fd_gets returns; what follows is the next line. */
#define AT_OS_FDGETS_MAX 2047

/* Reads one byte at a time up to a line feed (taken from the descriptor, not stored), the end
 * of the input or AT_OS_FDGETS_MAX characters (fewer when buf holds fewer), and terminates the
 * line in buf. An interrupted read is retried; any other read error ends the line. The number
 * of characters stored, or -1 when none were: an empty line reads as the end. */
int my_fd_gets(int fd, char *buf, int size);

/* The install directory of the install-location file (its first "ProductInstallDir" line, or
 * the default), as a new at_alloc text in *out. 0, or 0x6003 when no copy can be made. */
int get_install_dir(char **out);

#ifdef __cplusplus
}
#endif
#endif
