// Wraps Boost regular expressions behind an opaque handle for C callers: a pattern is compiled
// once with Perl syntax, matched against texts any number of times, then deleted. Exceptions Boost
// raises become a null handle or a 0 result, so a failed match and a non-match look alike.
#define VORN_LOG_UNIT "Regex"
#include "vorn/regex.h"

#include <boost/regex.hpp>
#include <new>

#include "vorn/debug.h"

// Callers see only the incomplete type; the compiled pattern lives inside it by value, so one
// delete releases it.
struct vorn_regex_expression {
    boost::regex compiled;
};

// Boost reports both bad patterns and runaway matches by exception; none may
// cross into the C callers.
vorn_regex_expression_t *regexNewExpression(const char *pattern) {
    if (!pattern) {
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR, "%s", "no regular expression given");
        return nullptr;
    }
    try {
        return new vorn_regex_expression{boost::regex(pattern, boost::regex::perl)};
    } catch (const std::exception &e) {
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR, "%s", e.what());
        return nullptr;
    }
}

int regexMatch(const char *text, const vorn_regex_expression_t *expression) {
    if (!text || !expression) return 0;
    try {
        // regex_match needs the whole text to match: pattern "ab" against "xab" gives 0.
        return boost::regex_match(text, expression->compiled) ? 1 : 0;
    } catch (const std::exception &) {
        return 0;
    }
}

void regexDeleteExpression(vorn_regex_expression_t *expression) {
    delete expression;
}

extern "C" vorn_regex_expression_t *vorn_regex_new_expression(const char *pattern) {
    return regexNewExpression(pattern);
}

extern "C" int vorn_regex_match(const char *text, const vorn_regex_expression_t *expression) {
    return regexMatch(text, expression);
}

extern "C" void vorn_regex_delete_expression(vorn_regex_expression_t *expression) {
    regexDeleteExpression(expression);
}
