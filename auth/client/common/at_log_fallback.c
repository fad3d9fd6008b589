/*
 * kqrlog_msg as the modules below the log see it while no log context can exist in the
 * process: there is none, so nothing is written. The logging module's definition replaces this
 * one (this one is weak), so every module can log without depending on the logging module,
 * which itself stands on the locks and the operating-system layer.
 */
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

__attribute__((weak)) int kqrlog_msg(int level, const char *format, ...)
{
    (void)level;
    (void)format;
    return QLNSAT_ERR_NOTSUPPORTED;
}
