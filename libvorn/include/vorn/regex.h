/* Regular expressions for transaction filtering: Perl syntax, whole-text
 * matching. */
#ifndef VORN_REGEX_H
#define VORN_REGEX_H

#ifdef __cplusplus
extern "C" {
#endif

/* A compiled expression; owned by the caller until deleted. */
typedef struct vorn_regex_expression vorn_regex_expression_t;

/* Null (and an error logged) when the pattern is invalid or null. */
vorn_regex_expression_t *vorn_regex_new_expression(const char *pattern);

/* 1 when the whole text matches, else 0 (also for a null argument, or when
 * matching gives up on a pathological expression). */
int vorn_regex_match(const char *text, const vorn_regex_expression_t *expression);

/* Null is accepted. */
void vorn_regex_delete_expression(vorn_regex_expression_t *expression);

#ifdef __cplusplus
}

vorn_regex_expression_t *regexNewExpression(const char *pattern);
int regexMatch(const char *text, const vorn_regex_expression_t *expression);
void regexDeleteExpression(vorn_regex_expression_t *expression);
#endif

#endif /* VORN_REGEX_H */
