/* The features of the extension and the order in which the module hooks run
 * their start and end steps.
 *
 * Each feature declares four steps in its own header; a null step is
 * skipped. The table (lifecycle.cpp) lists the features in the order their
 * start steps run; end steps run in the reverse order, so that a feature
 * ends before the features it started after (and reads from) end. Why each
 * feature sits where it does is written beside its row.
 *
 * Everything here runs on the thread that runs the module hooks: the
 * engine's main thread for module start and end, the request thread for
 * request start and end (one and the same in a non-thread-safe engine). */
#ifndef PHP_CORVATIDE_LIFECYCLE_H
#define PHP_CORVATIDE_LIFECYCLE_H

#include "php.h"

/* What a module start step lets the walk do next. */
enum php_vorn_start_result {
    VORN_START_NEXT, /* the next feature starts */
    VORN_START_STOP, /* start-up ends here, successfully: the features after this one stay unstarted */
};

struct php_vorn_feature {
    const char *name;
    /* After the INI entries are registered. */
    php_vorn_start_result (*module_start)(void);
    /* Before the INI entries are unregistered; only for the features whose
     * module start ran (the one that stopped the walk included). */
    void (*module_end)(void);
    /* `starts_trace`: request start-up starts the request's trace, which it
     * does unless "corvatide.use_custom_start_trace" leaves that to the
     * script. FAILURE fails the request's start-up and ends the walk. */
    zend_result (*request_start)(bool starts_trace);
    /* Every feature, whatever its request start did. */
    void (*request_end)(void);
};

/* The walks, called by the module hooks (module.cpp). */
void php_vorn_features_module_start(void);
void php_vorn_features_module_end(void);
zend_result php_vorn_features_request_start(bool starts_trace);
void php_vorn_features_request_end(void);

#endif /* PHP_CORVATIDE_LIFECYCLE_H */
