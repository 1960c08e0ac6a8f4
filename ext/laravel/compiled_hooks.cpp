// How the Laravel hooks see calls: the functions the hooks name are
// rewritten as they are compiled, so that their body reads
//
//     if (defined('LARAVEL_START')) corvatide_laravel_call_begin();
//     try {
//         <the body as written, each `return X;` written as
//          `$corvatide_returned = X; <end>; return $corvatide_returned;`>
//         <end>;
//     } catch (\Throwable $corvatide_thrown) {
//         <end>;
//         throw $corvatide_thrown;
//     }
//
// where <end> is `if (defined('LARAVEL_START')) corvatide_laravel_call_end()`.
// Not a `finally`: opcache's JIT leaves a function with one to the
// interpreter. A Laravel front script defines that constant first;
// elsewhere a call of a function of such a name (a `get`, a `handle`)
// costs the engine's cached check of an undefined constant, twice.
//
// Every other function compiles and runs as it would without the extension:
// no call observer is registered (the engine's observer path costs every
// call of every script, JIT-compiled or not), and a process that does not
// want Laravel tracing does not rewrite anything. The rewritten code is
// what opcache caches, and opcache keys its caches by the presence of a
// compile hook.
//
// Generators are left alone: their body runs piecemeal, on each resume, and
// a span around it would not be a call. So are functions that return by
// reference, whose returns cannot pass through a variable.
#include <cstring>

// The engine declares its AST functions without C linkage for C++.
extern "C" {
#include "zend_ast.h"
}

#include "laravel/laravel_private.h"

namespace {

constexpr char kBeginName[] = "corvatide_laravel_call_begin";
constexpr char kEndName[] = "corvatide_laravel_call_end";
constexpr char kDefinedName[] = "defined";
constexpr char kLaravelConstant[] = "LARAVEL_START";
constexpr char kReturnedName[] = "corvatide_returned";
constexpr char kThrownName[] = "corvatide_thrown";
constexpr char kThrowableName[] = "Throwable";

zend_ast_process_t previous_process = nullptr;
const HashTable *hooked_names = nullptr;

// Declarations: their children are those of a zend_ast_decl.
bool is_function_decl(zend_ast_kind kind) {
    return kind == ZEND_AST_FUNC_DECL || kind == ZEND_AST_CLOSURE || kind == ZEND_AST_METHOD ||
           kind == ZEND_AST_ARROW_FUNC || kind == ZEND_AST_CLASS;
}

bool is_leaf(zend_ast_kind kind) {
    return kind == ZEND_AST_ZVAL || kind == ZEND_AST_CONSTANT || kind == ZEND_AST_ZNODE;
}

// The child slots of a node that is neither a leaf nor a declaration.
zend_ast **child_slots(zend_ast *ast, uint32_t *count) {
    if (zend_ast_is_list(ast)) {
        *count = zend_ast_get_list(ast)->children;
        return zend_ast_get_list(ast)->child;
    }
    *count = zend_ast_get_num_children(ast);
    return ast->child;
}

// Whether the function body `ast` yields (its own statements, not those of
// the functions and classes declared in it).
bool yields(zend_ast *ast) {
    if (!ast || is_leaf(ast->kind) || is_function_decl(ast->kind)) return false;
    if (ast->kind == ZEND_AST_YIELD || ast->kind == ZEND_AST_YIELD_FROM) return true;
    uint32_t count;
    zend_ast **children = child_slots(ast, &count);
    for (uint32_t at = 0; at < count; at++) {
        if (yields(children[at])) return true;
    }
    return false;
}

zend_ast *text(const char *value, size_t length, uint32_t line) {
    zval zv;
    ZVAL_STRINGL(&zv, value, length);
    return zend_ast_create_zval_with_lineno(&zv, line);
}

zend_ast *call(const char *name, size_t length, zend_ast *arguments, uint32_t line) {
    zend_ast *name_ast = text(name, length, line);
    name_ast->attr = ZEND_NAME_FQ;
    return zend_ast_create(ZEND_AST_CALL, name_ast, arguments);
}

// `if (defined('LARAVEL_START')) <name>();`: the compiler makes the test
// one operation, which caches an undefined constant's absence.
zend_ast *call_in_laravel(const char *name, size_t length, uint32_t line) {
    zend_ast *constant = text(kLaravelConstant, sizeof(kLaravelConstant) - 1, line);
    zend_ast *test =
        call(kDefinedName, sizeof(kDefinedName) - 1, zend_ast_create_list(1, ZEND_AST_ARG_LIST, constant), line);
    zend_ast *then = call(name, length, zend_ast_create_list(0, ZEND_AST_ARG_LIST), line);
    return zend_ast_create_list(1, ZEND_AST_IF, zend_ast_create(ZEND_AST_IF_ELEM, test, then));
}

zend_ast *variable(const char *name, size_t length, uint32_t line) {
    return zend_ast_create(ZEND_AST_VAR, text(name, length, line));
}

zend_ast *end_call(uint32_t line) {
    return call_in_laravel(kEndName, sizeof(kEndName) - 1, line);
}

// A return of the body: the value is taken first, then the call ends.
zend_ast *ending_return(zend_ast *statement, uint32_t line) {
    zend_ast *value = statement->child[0];
    if (!value) return zend_ast_create_list(2, ZEND_AST_STMT_LIST, end_call(line), statement);
    zend_ast *keep = zend_ast_create(ZEND_AST_ASSIGN, variable(kReturnedName, sizeof(kReturnedName) - 1, line), value);
    statement->child[0] = variable(kReturnedName, sizeof(kReturnedName) - 1, line);
    return zend_ast_list_add(zend_ast_create_list(2, ZEND_AST_STMT_LIST, keep, end_call(line)), statement);
}

// Rewrites the returns of a function body (not those of the functions and
// classes declared in it).
void rewrite_returns(zend_ast *ast, uint32_t line) {
    if (!ast || is_leaf(ast->kind) || is_function_decl(ast->kind)) return;
    uint32_t count;
    zend_ast **children = child_slots(ast, &count);
    for (uint32_t at = 0; at < count; at++) {
        if (children[at] && children[at]->kind == ZEND_AST_RETURN) {
            children[at] = ending_return(children[at], line);
        } else {
            rewrite_returns(children[at], line);
        }
    }
}

void wrap_body(zend_ast_decl *decl) {
    zend_ast *body = decl->child[2];
    if (!body || body->kind != ZEND_AST_STMT_LIST || (decl->flags & ZEND_ACC_RETURN_REFERENCE) || yields(body)) {
        return;
    }
    uint32_t line = decl->start_lineno;
    rewrite_returns(body, line);
    body = zend_ast_list_add(body, end_call(line));
    zend_ast *thrown = variable(kThrownName, sizeof(kThrownName) - 1, line);
    zend_ast *throwable = text(kThrowableName, sizeof(kThrowableName) - 1, line);
    throwable->attr = ZEND_NAME_FQ;
    zend_ast *rethrow =
        zend_ast_create_list(2, ZEND_AST_STMT_LIST, end_call(line), zend_ast_create(ZEND_AST_THROW, thrown));
    zend_ast *handler = zend_ast_create(ZEND_AST_CATCH, zend_ast_create_list(1, ZEND_AST_NAME_LIST, throwable),
                                        text(kThrownName, sizeof(kThrownName) - 1, line), rethrow);
    zend_ast *guarded =
        zend_ast_create(ZEND_AST_TRY, body, zend_ast_create_list(1, ZEND_AST_CATCH_LIST, handler), nullptr);
    zend_ast *begin = call_in_laravel(kBeginName, sizeof(kBeginName) - 1, line);
    decl->child[2] = zend_ast_create_list(2, ZEND_AST_STMT_LIST, begin, guarded);
}

// The name the engine gives the declared function: methods keep theirs,
// functions and closures are prefixed with the namespace.
bool is_hooked(const zend_ast_decl *decl, const zend_string *space) {
    if (decl->kind == ZEND_AST_METHOD || !space) return zend_hash_exists(hooked_names, decl->name);
    size_t length = ZSTR_LEN(space) + 1 + ZSTR_LEN(decl->name);
    if (length > 512) return false;
    char name[513];
    std::memcpy(name, ZSTR_VAL(space), ZSTR_LEN(space));
    name[ZSTR_LEN(space)] = '\\';
    std::memcpy(name + ZSTR_LEN(space) + 1, ZSTR_VAL(decl->name), ZSTR_LEN(decl->name));
    return zend_hash_str_exists(hooked_names, name, length);
}

zend_string *namespace_name(zend_ast *name) {
    if (!name || name->kind != ZEND_AST_ZVAL || Z_TYPE_P(zend_ast_get_zval(name)) != IS_STRING) return nullptr;
    return Z_STR_P(zend_ast_get_zval(name));
}

void walk(zend_ast *ast, zend_string *space);

// A statement list; a `namespace X;` statement in it names the namespace of
// the statements after it.
void walk_list(zend_ast_list *list, zend_string *space) {
    for (uint32_t at = 0; at < list->children; at++) {
        zend_ast *child = list->child[at];
        if (child && child->kind == ZEND_AST_NAMESPACE) {
            zend_string *named = namespace_name(child->child[0]);
            if (child->child[1]) {
                walk(child->child[1], named);
            } else {
                space = named;
            }
            continue;
        }
        walk(child, space);
    }
}

void walk(zend_ast *ast, zend_string *space) {
    if (!ast || is_leaf(ast->kind)) return;
    if (zend_ast_is_list(ast)) {
        walk_list(zend_ast_get_list(ast), space);
        return;
    }
    if (is_function_decl(ast->kind)) {
        auto *decl = reinterpret_cast<zend_ast_decl *>(ast);
        for (zend_ast *child : decl->child) walk(child, space);
        if (ast->kind != ZEND_AST_ARROW_FUNC && ast->kind != ZEND_AST_CLASS && decl->name && is_hooked(decl, space)) {
            wrap_body(decl);
        }
        return;
    }
    uint32_t count = zend_ast_get_num_children(ast);
    for (uint32_t at = 0; at < count; at++) walk(ast->child[at], space);
}

// php.ini's disable_functions may have removed the functions the rewritten
// code would call: every hooked function would then fail.
bool calls_declared(void) {
    return zend_hash_str_exists(CG(function_table), kBeginName, sizeof(kBeginName) - 1) &&
           zend_hash_str_exists(CG(function_table), kEndName, sizeof(kEndName) - 1) &&
           zend_hash_str_exists(CG(function_table), kDefinedName, sizeof(kDefinedName) - 1);
}

void rewrite_hooked_functions(zend_ast *ast) {
    if (calls_declared()) walk(ast, nullptr);
    if (previous_process) previous_process(ast);
}

// Runs a hook with the hooked function's frame as the current one, as if
// the hook were part of its call: backtraces start there, and the
// application code a hook runs is called from there.
template <void (*hook)(zend_execute_data *)>
void run_in_caller(zend_execute_data *own) {
    zend_execute_data *caller = own->prev_execute_data;
    // A script may call these functions itself, from anywhere.
    if (!caller || !caller->func || !ZEND_USER_CODE(caller->func->type) || !caller->func->common.function_name) {
        return;
    }
    EG(current_execute_data) = caller;
    hook(caller);
    EG(current_execute_data) = own;
}

ZEND_FUNCTION(corvatide_laravel_call_begin) {
    ZEND_PARSE_PARAMETERS_NONE();
    run_in_caller<php_vorn_laravel_call_begin>(execute_data);
}

ZEND_FUNCTION(corvatide_laravel_call_end) {
    ZEND_PARSE_PARAMETERS_NONE();
    run_in_caller<php_vorn_laravel_call_end>(execute_data);
}

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_laravel_call, 0, 0, IS_VOID, 0)
ZEND_END_ARG_INFO()

// clang-format off
const zend_function_entry kCallFunctions[] = {
    ZEND_FE(corvatide_laravel_call_begin, arginfo_laravel_call)
    ZEND_FE(corvatide_laravel_call_end, arginfo_laravel_call)
    ZEND_FE_END
};
// clang-format on

}  // namespace

bool php_vorn_laravel_rewrite_start(const HashTable *names) {
    if (zend_register_functions(nullptr, kCallFunctions, nullptr, MODULE_PERSISTENT) != SUCCESS) return false;
    hooked_names = names;
    previous_process = zend_ast_process;
    zend_ast_process = rewrite_hooked_functions;
    return true;
}

void php_vorn_laravel_rewrite_end(void) {
    if (!hooked_names) return;
    if (zend_ast_process == rewrite_hooked_functions) zend_ast_process = previous_process;
    zend_unregister_functions(kCallFunctions, -1, nullptr);
    hooked_names = nullptr;
}
