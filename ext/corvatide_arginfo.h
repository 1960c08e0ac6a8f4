/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: 28dd0e37841125e44492208f0c38202280492933 */

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_MASK_EX(arginfo_corvatide_get_context, 0, 0, MAY_BE_STRING|MAY_BE_FALSE)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_corvatide_set_context, 0, 1, _IS_BOOL, 0)
	ZEND_ARG_TYPE_INFO(0, context, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_corvatide_set_transaction_name, 0, 1, _IS_BOOL, 0)
	ZEND_ARG_TYPE_INFO(0, name, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_corvatide_start_trace, 0, 1, IS_ARRAY, 1)
	ZEND_ARG_TYPE_INFO(0, layer, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, xtrace, IS_STRING, 0, "\"\"")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, info, IS_MIXED, 0, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, backtrace, IS_MIXED, 0, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_corvatide_end_trace, 0, 0, _IS_BOOL, 1)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, info, IS_MIXED, 0, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, backtrace, IS_MIXED, 0, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, edge, IS_MIXED, 0, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, transaction_name, IS_STRING, 0, "\"\"")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_corvatide_is_tracing, 0, 0, _IS_BOOL, 0)
ZEND_END_ARG_INFO()

#define arginfo_corvatide_trace_started arginfo_corvatide_is_tracing

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_corvatide_is_ready, 0, 0, _IS_BOOL, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, timeout, IS_LONG, 0, "0")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_corvatide_log, 0, 2, _IS_BOOL, 1)
	ZEND_ARG_TYPE_INFO(0, layer, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, label, IS_MIXED, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, info, IS_MIXED, 0, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, backtrace, IS_MIXED, 0, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, edge, IS_MIXED, 0, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_corvatide_log_entry, 0, 1, _IS_BOOL, 1)
	ZEND_ARG_TYPE_INFO(0, layer, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, info, IS_MIXED, 0, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, backtrace, IS_MIXED, 0, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_corvatide_log_exit, 0, 1, _IS_BOOL, 1)
	ZEND_ARG_TYPE_INFO(0, layer, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, info, IS_MIXED, 0, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, backtrace, IS_MIXED, 0, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, edge, IS_MIXED, 0, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_corvatide_log_error, 0, 3, _IS_BOOL, 1)
	ZEND_ARG_TYPE_INFO(0, layer, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, message, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, code, IS_LONG, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, info, IS_MIXED, 0, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, backtrace, IS_MIXED, 0, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, edge, IS_MIXED, 0, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_corvatide_log_exception, 0, 2, _IS_BOOL, 1)
	ZEND_ARG_TYPE_INFO(0, layer, IS_STRING, 0)
	ZEND_ARG_OBJ_INFO(0, exception, Exception, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, info, IS_MIXED, 0, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, backtrace, IS_MIXED, 0, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, edge, IS_MIXED, 0, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_corvatide_metric_summary, 0, 2, _IS_BOOL, 0)
	ZEND_ARG_TYPE_INFO(0, name, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, value, IS_DOUBLE, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, count, IS_LONG, 0, "1")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, host_tag, _IS_BOOL, 0, "false")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, service_name, IS_STRING, 0, "\"\"")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, tags, IS_ARRAY, 1, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_corvatide_metric_increment, 0, 1, _IS_BOOL, 0)
	ZEND_ARG_TYPE_INFO(0, name, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, count, IS_LONG, 0, "1")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, host_tag, _IS_BOOL, 0, "false")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, service_name, IS_STRING, 0, "\"\"")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, tags, IS_ARRAY, 1, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_corvatide_get_log_trace_id, 0, 0, IS_STRING, 0)
ZEND_END_ARG_INFO()


ZEND_FUNCTION(corvatide_get_context);
/* corvatide_set_context takes one string context and returns bool. */
ZEND_FUNCTION(corvatide_set_context);
/* corvatide_set_transaction_name takes one string name and returns bool. */
ZEND_FUNCTION(corvatide_set_transaction_name);
/* corvatide_start_trace takes string layer, then optional string xtrace (default empty) and mixed
   info and backtrace (default null); its array return is nullable, matching the null returns of
   refused calls. */
ZEND_FUNCTION(corvatide_start_trace);
/* corvatide_end_trace takes only optional arguments: mixed info, backtrace and edge, then string
   transaction_name defaulting to empty; it returns a nullable bool. */
ZEND_FUNCTION(corvatide_end_trace);
/* Takes no arguments and returns bool; corvatide_trace_started shares this arginfo through the
   define above. */
ZEND_FUNCTION(corvatide_is_tracing);
ZEND_FUNCTION(corvatide_trace_started);
/* corvatide_is_ready takes one optional int timeout, default 0, and returns bool. */
ZEND_FUNCTION(corvatide_is_ready);
/* corvatide_log requires layer, declared as string, and label, declared as mixed, which leaves
   room for the older form whose second argument is an array; info, backtrace and edge are
   optional. It returns a nullable bool. */
ZEND_FUNCTION(corvatide_log);
/* corvatide_log_entry takes a required string layer, then optional info and backtrace. */
ZEND_FUNCTION(corvatide_log_entry);
/* corvatide_log_exit takes the same arguments as the entry form plus an optional edge. */
ZEND_FUNCTION(corvatide_log_exit);
/* corvatide_log_error requires layer, message and an int code, then takes optional info, backtrace
   and edge. */
ZEND_FUNCTION(corvatide_log_error);
/* Its exception argument is declared with class Exception, matching the parser's zend_ce_exception
   check. */
ZEND_FUNCTION(corvatide_log_exception);
/* corvatide_metric_summary requires name and a float value; count defaults to 1, host_tag to
   false, service_name to empty, and tags is a nullable array defaulting to null. */
ZEND_FUNCTION(corvatide_metric_summary);
/* corvatide_metric_increment takes the same arguments as the summary form without value. */
ZEND_FUNCTION(corvatide_metric_increment);
/* corvatide_get_log_trace_id takes no arguments and returns a non-nullable string. */
ZEND_FUNCTION(corvatide_get_log_trace_id);


/* Registers the sixteen functions under their PHP names, each with the arginfo above; ZEND_FE_END
   terminates the table. */
static const zend_function_entry ext_functions[] = {
	ZEND_FE(corvatide_get_context, arginfo_corvatide_get_context)
	ZEND_FE(corvatide_set_context, arginfo_corvatide_set_context)
	ZEND_FE(corvatide_set_transaction_name, arginfo_corvatide_set_transaction_name)
	ZEND_FE(corvatide_start_trace, arginfo_corvatide_start_trace)
	ZEND_FE(corvatide_end_trace, arginfo_corvatide_end_trace)
	ZEND_FE(corvatide_is_tracing, arginfo_corvatide_is_tracing)
	ZEND_FE(corvatide_trace_started, arginfo_corvatide_trace_started)
	ZEND_FE(corvatide_is_ready, arginfo_corvatide_is_ready)
	ZEND_FE(corvatide_log, arginfo_corvatide_log)
	ZEND_FE(corvatide_log_entry, arginfo_corvatide_log_entry)
	ZEND_FE(corvatide_log_exit, arginfo_corvatide_log_exit)
	ZEND_FE(corvatide_log_error, arginfo_corvatide_log_error)
	ZEND_FE(corvatide_log_exception, arginfo_corvatide_log_exception)
	ZEND_FE(corvatide_metric_summary, arginfo_corvatide_metric_summary)
	ZEND_FE(corvatide_metric_increment, arginfo_corvatide_metric_increment)
	ZEND_FE(corvatide_get_log_trace_id, arginfo_corvatide_get_log_trace_id)
	ZEND_FE_END
};
