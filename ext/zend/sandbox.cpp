// Setting the script's engine state aside around the extension's calls into
// PHP code. Request thread only.
#include "zend/sandbox.h"

#include "zend_exceptions.h"

namespace {

// A user frame with an exception pending was sent to the engine's
// exception-handling op; the frame's own op is kept aside meanwhile.
bool in_user_frame(void) {
    zend_execute_data *frame = EG(current_execute_data);
    return frame && frame->func && ZEND_USER_CODE(frame->func->type);
}

void forget_last_error(void) {
    if (PG(last_error_message)) VORN_FREE_LAST_ERROR_MESSAGE(PG(last_error_message));
    if (PG(last_error_file)) VORN_FREE_LAST_ERROR_FILE(PG(last_error_file));
    PG(last_error_message) = nullptr;
    PG(last_error_file) = nullptr;
    PG(last_error_type) = 0;
    PG(last_error_lineno) = 0;
}

// The set-aside last error, once the call's has replaced it for good.
void drop_saved_last_error(php_vorn_sandbox *sandbox) {
    if (sandbox->last_error_message) VORN_FREE_LAST_ERROR_MESSAGE(sandbox->last_error_message);
    if (sandbox->last_error_file) VORN_FREE_LAST_ERROR_FILE(sandbox->last_error_file);
    sandbox->last_error_message = nullptr;
    sandbox->last_error_file = nullptr;
}

[[noreturn]] void pass_bailout_on(php_vorn_sandbox *sandbox) {
    EG(error_reporting) = sandbox->error_reporting;
    // The fatal error is the last error now. The set-aside exception is left
    // to the request's end, which frees every object: releasing it here
    // could run a destructor in the middle of the bail-out.
    if (PG(last_error_message)) {
        drop_saved_last_error(sandbox);
    } else {
        PG(last_error_type) = sandbox->last_error_type;
        PG(last_error_lineno) = sandbox->last_error_lineno;
        PG(last_error_message) = sandbox->last_error_message;
        PG(last_error_file) = sandbox->last_error_file;
    }
    zend_bailout();
}

}  // namespace

void php_vorn_sandbox_set_exception_aside(void) {
    EG(exception) = nullptr;
    EG(prev_exception) = nullptr;
    if (in_user_frame() && EG(current_execute_data)->opline == EG(exception_op)) {
        EG(current_execute_data)->opline = EG(opline_before_exception);
    }
}

void php_vorn_sandbox_close_after_error(php_vorn_sandbox *sandbox) {
    forget_last_error();
    PG(last_error_type) = sandbox->last_error_type;
    PG(last_error_lineno) = sandbox->last_error_lineno;
    PG(last_error_message) = sandbox->last_error_message;
    PG(last_error_file) = sandbox->last_error_file;
    EG(error_reporting) = sandbox->error_reporting;

    if (EG(exception) && php_vorn_exception_is_exit(EG(exception))) {
        // The script ends: what it had pending no longer matters.
        if (sandbox->exception) OBJ_RELEASE(sandbox->exception);
        if (sandbox->prev_exception) OBJ_RELEASE(sandbox->prev_exception);
        return;
    }
    if (EG(exception)) zend_clear_exception();
    if (sandbox->exception) {
        EG(exception) = sandbox->exception;
        EG(prev_exception) = sandbox->prev_exception;
        EG(opline_before_exception) = sandbox->opline_before_exception;
        if (in_user_frame()) EG(current_execute_data)->opline = EG(exception_op);
    }
}

bool php_vorn_sandbox_call(void (*call)(void *data), void *data) {
    php_vorn_sandbox sandbox;
    php_vorn_sandbox_open(&sandbox);
    bool bailed_out = false;
    zend_try {
        call(data);
    }
    zend_catch {
        bailed_out = true;
    }
    zend_end_try();
    if (bailed_out) pass_bailout_on(&sandbox);
    bool returned = !EG(exception);
    php_vorn_sandbox_close(&sandbox);
    return returned;
}

bool php_vorn_sandbox_exit_pending(void) {
    return EG(exception) && php_vorn_exception_is_exit(EG(exception));
}
