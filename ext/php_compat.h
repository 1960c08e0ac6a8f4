/* Every difference between the engine versions the extension builds against
 * lives here. The extension was first written for PHP 7.3 (module API
 * 20180731); it builds against the installed engine's own headers. */
#ifndef PHP_CORVATIDE_COMPAT_H
#define PHP_CORVATIDE_COMPAT_H

#include "php.h"

#if PHP_VERSION_ID < 70300
#error "corvatide needs PHP 7.3 or later"
#endif

#ifdef ZTS
#error "corvatide supports non-thread-safe PHP builds only"
#endif

/* PHP 7 takes INI and auto-global names as char *, PHP 8 as const char *. */
#if PHP_VERSION_ID < 80000
#define VORN_ENGINE_NAME(name) const_cast<char *>(name)
#else
#define VORN_ENGINE_NAME(name) (name)
#endif

#endif /* PHP_CORVATIDE_COMPAT_H */
