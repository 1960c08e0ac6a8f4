// The response headers of a request's trace start. Request thread only.
#include "request/response_headers.h"

#include <cstring>

#include "SAPI.h"
#include "zend_smart_str.h"

#include "php_corvatide.h"

namespace {

// Block the X-Trace response header is written into: room for any metadata
// text (VORN_MAX_METADATA_STR_LEN) after the name.
constexpr size_t kXTraceHeaderSize = 112;
constexpr char kXTraceHeader[] = "X-Trace: ";

void add_response_header(const char *line, size_t len) {
    // Output already went out (a warning displayed earlier in the request,
    // say): the engine would refuse the header with a warning of its own.
    if (SG(headers_sent)) return;
    sapi_header_line header = {};
    header.line = const_cast<char *>(line);  // const only from PHP 8 on
    header.line_len = len;
    // SAPI.h also defines SAPI_HEADER_ADD as a macro, which hides the enum
    // constant of the same value from C++.
    sapi_header_op(static_cast<sapi_header_op_enum>(SAPI_HEADER_ADD), &header);
}

// A line the extension wrote itself, of hex digits after the name: none of
// the checks sapi_header_op() makes on a script's lines (line breaks, NULs,
// trailing blanks, Content-Type and the like) can apply to it. It goes into
// the SAPI's list as sapi_header_op() would add it, at a fraction of the cost
// of every request. Takes `line` (request heap), which the list frees.
void add_own_response_header(char *line, size_t len) {
    sapi_header_struct header;
    header.header = line;
    header.header_len = len;
    const auto add = static_cast<sapi_header_op_enum>(SAPI_HEADER_ADD);
    if (!sapi_module.header_handler ||
        (SAPI_HEADER_ADD & sapi_module.header_handler(&header, add, &SG(sapi_headers)))) {
        zend_llist_add_element(&SG(sapi_headers).headers, &header);
    } else {
        sapi_free_header(&header);
    }
}

// The ignored keys are the client's own bytes. A line break among them would
// make the engine refuse the whole line, with a warning in the page; other
// control characters have no place in a header either. They are left out.
void append_header_text(smart_str *line, const char *text, size_t len) {
    for (size_t i = 0; i < len; i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) continue;
        smart_str_appendc(line, static_cast<char>(c));
    }
}

const char *trigger_trace_status(int rc, const vorn_trace_options_t &options, const vorn_decision_result_t &result) {
    if (rc != VORN_TRACING_DECISIONS_OK && rc != VORN_TRACING_DECISIONS_XTRACE_NOT_SAMPLED)
        return result.status_message;
    if (!options.trigger_trace) return "not-requested";
    return result.decision_type == VORN_DECISION_TYPE_TRIGGER ? result.status_message : "ignored";
}

}  // namespace

// The line is written straight into the block the SAPI's list keeps. Its
// size is that of a class the engine's own request start-up has already
// taken a block of: every request starts with the request heap's size
// classes empty, and the first block of a class lays out a whole page of
// them (for the exact size of the line, 51), while a block of a class in use
// is taken off its free list.
// Null when no header is to be added.
namespace {

constexpr size_t kXTracePrefix = sizeof(kXTraceHeader) - 1;
static_assert(kXTraceHeaderSize - kXTracePrefix > VORN_MAX_METADATA_STR_LEN, "any metadata text fits the line");

char *new_xtrace_line(void) {
    if (php_vorn_sapi_is_cli() || SG(headers_sent)) return nullptr;
    auto *line = static_cast<char *>(emalloc(kXTraceHeaderSize));
    std::memcpy(line, kXTraceHeader, kXTracePrefix);
    return line;
}

}  // namespace

// The request goes on without the header when the metadata has no text form.
void php_vorn_add_xtrace_header(const vorn_metadata_t *md) {
    char *line = new_xtrace_line();
    if (!line) return;
    if (vorn_metadata_tostr(md, line + kXTracePrefix, kXTraceHeaderSize - kXTracePrefix) != 0) {
        efree(line);
        return;
    }
    add_own_response_header(line, std::strlen(line));
}

void php_vorn_add_event_xtrace_header(const vorn_event_t *evt) {
    size_t len = 0;
    const char *text = vorn_event_xtrace(evt, &len);
    if (!text || len >= kXTraceHeaderSize - kXTracePrefix) return;
    char *line = new_xtrace_line();
    if (!line) return;
    std::memcpy(line + kXTracePrefix, text, len);
    line[kXTracePrefix + len] = '\0';
    add_own_response_header(line, kXTracePrefix + len);
}

void php_vorn_add_options_response_header(int rc, const vorn_trace_options_t &options,
                                          const vorn_decision_result_t &result) {
    if (php_vorn_sapi_is_cli()) return;
    smart_str line = {};
    smart_str_appends(&line, "X-Trace-Options-Response: ");
    bool wrote = false;
    if (result.auth_status != VORN_TRACING_DECISIONS_AUTH_NOT_PRESENT) {
        smart_str_appends(&line, "auth=");
        smart_str_appends(&line, result.auth_message ? result.auth_message : "");
        wrote = true;
    }
    if (result.auth_status <= 0) {
        if (wrote) smart_str_appendc(&line, ';');
        smart_str_appends(&line, "trigger-trace=");
        const char *status = trigger_trace_status(rc, options, result);
        smart_str_appends(&line, status ? status : "");
        if (options.ignored_count) {
            smart_str_appends(&line, ";ignored=");
            append_header_text(&line, options.ignored, options.ignored_len);
        }
    }
    smart_str_0(&line);
    add_response_header(ZSTR_VAL(line.s), ZSTR_LEN(line.s));
    smart_str_free(&line);
}
