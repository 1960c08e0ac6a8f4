/* The shape of a feature's lifecycle steps, which each feature declares in
 * its own header. The table of features and the walks over it are in
 * module/features.h.
 *
 * Everything here runs on the thread that runs the module hooks: the
 * engine's main thread for module start and end, the request thread for
 * request start and end (one and the same in a non-thread-safe engine). */
#ifndef PHP_CORVATIDE_LIFECYCLE_H
#define PHP_CORVATIDE_LIFECYCLE_H

#include "php.h"
#include "php_compat.h"

/* What a module start step lets the walk do next. */
enum php_vorn_start_result {
    VORN_START_NEXT, /* the next feature starts */
    VORN_START_STOP, /* start-up ends here, successfully: the features after this one stay unstarted */
};

/* A null step is skipped. */
struct php_vorn_feature {
    const char *name;
    /* After the INI entries are registered. */
    php_vorn_start_result (*module_start)(void);
    /* Before the INI entries are unregistered; only for the features module
     * start-up reached (the one that stopped it included). */
    void (*module_end)(void);
    /* `starts_trace`: request start-up starts the request's trace, which it
     * does unless "corvatide.use_custom_start_trace" leaves that to the
     * script. FAILURE fails the request's start-up and ends the walk. */
    zend_result (*request_start)(bool starts_trace);
    /* Every feature's, whatever its request start did. */
    void (*request_end)(void);
};

#endif /* PHP_CORVATIDE_LIFECYCLE_H */
