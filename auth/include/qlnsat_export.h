/*
 * Symbol visibility of the authentication library. The library is compiled with hidden
 * visibility; a function becomes part of the shared library's interface only when its
 * declaration carries QLNSAT_API and its name is listed in auth/client/qlnsat.exports, from
 * which the linker's version script is made.
 */
#ifndef QLNSAT_EXPORT_H
#define QLNSAT_EXPORT_H

#if defined(__GNUC__)
#define QLNSAT_API __attribute__((visibility("default")))
#else
#define QLNSAT_API
#endif

#ifdef __cplusplus
#define QLNSAT_BEGIN_DECLS extern "C" {
#define QLNSAT_END_DECLS }
#else
#define QLNSAT_BEGIN_DECLS
#define QLNSAT_END_DECLS
#endif

#endif /* QLNSAT_EXPORT_H */
