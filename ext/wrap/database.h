/* The database families of the wrapped call table: the hooks of the mysqli
 * functions and methods (layer "php_mysqli", mysqli.cpp) and of the PDO and
 * PDOStatement methods (layer "php_pdo", pdo.cpp), and what they share
 * (database.cpp): where a row's query text comes from, how a query text is
 * made ready for an event, and host names from connection texts.
 *
 * Request thread only. The hooks run inside the framework's sandbox
 * (wrap.cpp): what they allocate lives on the request heap and is released
 * before they return. */
#ifndef PHP_CORVATIDE_WRAP_DATABASE_H
#define PHP_CORVATIDE_WRAP_DATABASE_H

#include <cstddef>

#include "php.h"
#include "vorn/metadata.h"

struct php_vorn_wrapped_call;

/* A database row's variant: where the query text of its events comes from. */
enum php_vorn_query_source {
    VORN_QUERY_NONE,            /* no query text */
    VORN_QUERY_ARGUMENT,        /* the call's first string argument among its first two */
    VORN_QUERY_MULTI,           /* that argument, several statements (multi_query):
                                   the events name it "Queries" */
    VORN_QUERY_ARGUMENT_PARAMS, /* that argument; the values of the first array
                                   argument among the first three are the
                                   query's parameters (execute_query) */
    VORN_QUERY_COMMIT,          /* "COMMIT" */
    VORN_QUERY_ROLLBACK,        /* "ROLLBACK" */
};

/* Longest query text an event carries; the database call is not affected. */
constexpr size_t kVornQueryTextLimit = 2048;

long php_vorn_mysqli_in(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);
long php_vorn_mysqli_stmt_in(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);
/* Prepare calls send no events: their query text is attached to the
 * statement they return (prepare) or are called on (stmt_prepare), for its
 * execute calls to report. */
long php_vorn_mysqli_prepare_in(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);
void php_vorn_mysqli_prepare_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot,
                                 long entry, const php_vorn_wrapped_call &row);
void php_vorn_mysqli_stmt_prepare_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot,
                                      long entry, const php_vorn_wrapped_call &row);
void php_vorn_mysqli_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot, long entry,
                         const php_vorn_wrapped_call &row);
long php_vorn_pdo_in(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);
void php_vorn_pdo_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot, long entry,
                      const php_vorn_wrapped_call &row);
long php_vorn_pdostatement_in(zend_execute_data *call, zval *return_value, const php_vorn_wrapped_call &row);
void php_vorn_pdostatement_out(zend_execute_data *call, zval *return_value, const vorn_metadata_t *snapshot, long entry,
                               const php_vorn_wrapped_call &row);

/* Module start-up of the database families: the mysqli build probe. */
void php_vorn_database_module_start(void);

/* A query text as an event carries it. */
struct php_vorn_query_text {
    const char *text; /* null: none */
    size_t length;    /* at most kVornQueryTextLimit */
    char *owned;      /* request heap, when sanitized; release with php_vorn_query_text_release */
};

/* The text of the row's query source: the fixed texts, or for
 * VORN_QUERY_ARGUMENT, VORN_QUERY_MULTI and VORN_QUERY_ARGUMENT_PARAMS the first string among
 * the call's first two arguments
 * (the procedural forms take the link first). False when there is none. The
 * text is the argument's own. */
bool php_vorn_query_source_text(zend_execute_data *call, int source, const char **text, size_t *length);

/* Makes `text` ready for an event: with sanitizing on for this request
 * ("corvatide.enable_sanitize_sql"), a sanitized request-heap copy in the
 * dialect of `driver` (may be null); else the text itself. Cut to
 * kVornQueryTextLimit either way. */
php_vorn_query_text php_vorn_query_text_prepare(const char *text, size_t length, const char *driver);
void php_vorn_query_text_release(php_vorn_query_text *query);

/* The sanitizer's dialect flags for `driver` in this request. */
int get_sql_sanitizer_flags(const char *driver);

/* The host name in a MySQL host-info text ("Localhost via UNIX socket" →
 * "localhost", "127.0.0.1 via TCP/IP" → "127.0.0.1"): a request-heap copy,
 * or null when the text names none. */
char *php_vorn_hostinfo_to_hostname(const char *info, size_t *length);
/* The same host without a copy: "localhost", or the start of `info` (the
 * host is its first `*length` bytes); null when the text names none. */
const char *php_vorn_hostinfo_host(const char *info, size_t *length);
/* The value of the "host" or "hostname" entry of a PDO data source text
 * ("host=db1;dbname=app", "host=db1 port=5432", "dbname=app;host=db1"): a
 * request-heap copy, or null. */
char *php_vorn_dsn_hostname(const char *dsn, size_t dsn_length, size_t *length);

/* Bound parameter values as the BSON document an event's "QueryArgs" holds:
 * a request-heap buffer (release with efree), or null when `values` is
 * empty. */
char *php_vorn_query_args_bson(HashTable *values);

#endif /* PHP_CORVATIDE_WRAP_DATABASE_H */
