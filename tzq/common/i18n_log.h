// The catalog front end as the logger's catalog hook: a log on a terminal stream opens the
// module's catalogs through it, changes their language and takes the translated texts of its
// lines and of binary-log records from it.
//
// Programs that print catalog texts install the table with `Log::set_catalog_hook` before they
// open their logs. Each handle belongs to one log; the table itself is constant.
#pragma once

struct LogCatalogHook;

const LogCatalogHook* i18n_log_hook();
