/* The engine sandbox: every place the extension calls into PHP code, or
 * into an engine function that may raise a fatal error (the transaction
 * settings file's parsing; later hooks, the userland API and Laravel), goes
 * through it.
 *
 * What the script can rely on:
 * - An exception pending before the call is set aside and pending again
 *   after it, as it was. An exception the call throws (a script's error
 *   handler throwing on a warning, say) is discarded, unless it is the
 *   script's exit(), which stays pending so that the script ends.
 * - error_get_last() and error_reporting read as before the call. A warning
 *   the call raises is still reported the usual way (displayed, logged,
 *   handed to the script's error handler); it just does not become the
 *   script's last error.
 * - A bail-out in the call (a fatal error, a time-out; exit() in PHP 7) is
 *   not swallowed: the engine has reported it, marked the request's objects
 *   destructed and set the exit status, and only its own handler can end
 *   that request. The sandbox puts error_reporting back and passes the
 *   bail-out on; the fatal error stays the last error, for shutdown
 *   functions to find.
 *
 * The rule for every caller: no C++ object with a destructor lives across a
 * sandboxed call, nor across any call that may reach one. A bail-out is a
 * longjmp to the engine's zend_try, which skips the destructors of every
 * frame in between. So the call itself is a plain function over zvals and
 * plain data; C++ objects are built before it starts or after it returns.
 *
 * Request thread only. */
#ifndef PHP_CORVATIDE_SANDBOX_H
#define PHP_CORVATIDE_SANDBOX_H

#include "php.h"
#include "php_compat.h"

/* The script's state while a sandboxed call runs. */
struct php_vorn_sandbox {
    zend_object *exception;
    zend_object *prev_exception;
    const zend_op *opline_before_exception;
    int error_reporting;
    int last_error_type;
    int last_error_lineno;
    php_vorn_last_error_message last_error_message;
    php_vorn_last_error_file last_error_file;
};

/* The parts of opening and closing that only an exception or a new error
 * needs; the inline steps below call them. */
void php_vorn_sandbox_set_exception_aside(void);
void php_vorn_sandbox_close_after_error(php_vorn_sandbox *sandbox);

/* Sets the script's exception and error state aside. Inline: every traced
 * wrapped call opens the sandbox twice, and most find neither an exception
 * pending nor leave an error behind. */
static zend_always_inline void php_vorn_sandbox_open(php_vorn_sandbox *sandbox) {
    sandbox->exception = EG(exception);
    sandbox->prev_exception = EG(prev_exception);
    sandbox->opline_before_exception = EG(opline_before_exception);
    if (UNEXPECTED(sandbox->exception)) php_vorn_sandbox_set_exception_aside();

    sandbox->error_reporting = EG(error_reporting);
    sandbox->last_error_type = PG(last_error_type);
    sandbox->last_error_lineno = PG(last_error_lineno);
    sandbox->last_error_message = PG(last_error_message);
    sandbox->last_error_file = PG(last_error_file);
    /* Taken over: a new error would otherwise free them. */
    PG(last_error_message) = nullptr;
    PG(last_error_file) = nullptr;
    PG(last_error_type) = 0;
    PG(last_error_lineno) = 0;
}

/* Discards what the call left (an exit() excepted) and puts the script's
 * state back. */
static zend_always_inline void php_vorn_sandbox_close(php_vorn_sandbox *sandbox) {
    if (UNEXPECTED(PG(last_error_message) || PG(last_error_file) || EG(exception) || sandbox->exception)) {
        php_vorn_sandbox_close_after_error(sandbox);
        return;
    }
    /* Nothing to discard: the call raised no error and threw nothing. */
    PG(last_error_type) = sandbox->last_error_type;
    PG(last_error_lineno) = sandbox->last_error_lineno;
    PG(last_error_message) = sandbox->last_error_message;
    PG(last_error_file) = sandbox->last_error_file;
    EG(error_reporting) = sandbox->error_reporting;
}

/* Runs `call(data)` in a sandbox, under zend_try. True when it returned
 * without throwing; false when its exception was discarded or it exited.
 * A bail-out does not return here (see above). */
bool php_vorn_sandbox_call(void (*call)(void *data), void *data);

/* Whether the script is ending (its exit() pending): no more of its code may
 * run on the extension's behalf. */
bool php_vorn_sandbox_exit_pending(void);

#endif /* PHP_CORVATIDE_SANDBOX_H */
