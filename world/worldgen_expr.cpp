// Worldgen expressions: recursive-descent compiler to postfix, a fixed-stack
// evaluator and the interval analysis strata use to skip cells early.
#include "world/worldgen_expr.h"

#include <cmath>
#include <cstring>

#include <emmintrin.h>

#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"

#define WG_TAG "Worldgen"
// Longest number literal in characters. _parse_number's token buffer adds one byte for the
// terminator, so the length check there and the buffer must both use this constant.
#define WG_NUMBER_MAX 63
// Parentheses and unary operators recurse; a hostile definition must not run
// the thread out of stack.
#define WG_NEST_MAX 256
// The finite value worldgen_expr_var_bounds reports for a side without a limit. The interval
// analysis further down uses HUGE_VAL for that instead.
#define WG_UNBOUNDED 1e300

// A name's position here is its variable index: the argument of WG_OP_VAR, the bit in the
// expression's mask and the slot in wg_cell_vars_t. Reordering the list changes what those indexes
// mean. It must hold WG_VARS_BUILTIN names, since a shorter list would leave NULL entries for
// strcmp to read.
static const char *const g_builtin_names[WG_VARS_BUILTIN] = {
    "current_y", "surface", "depth", "sea_level", "density", "continentalness", "base", "erosion",
    "temperature", "humidity", "tunnels", "tunnels2", "mountains", "caverns", "ambient_temperature",
    "river", "river_level",
};

struct wg_func_t {
    const char *name;
    uint8_t opcode;
    // Compared with the number of arguments parsed; a mismatch fails the compile.
    int8_t args; // -1: variadic (spline)
};

// Adding a function here is enough for the parser. The opcode also needs a pop count in _op_pops
// and a case in both evaluators and in the interval analysis.
static const wg_func_t _func_table[] = {
    {"min", WG_OP_MIN, 2},     {"max", WG_OP_MAX, 2},   {"clamp", WG_OP_CLAMP, 3},
    {"abs", WG_OP_ABS, 1},     {"floor", WG_OP_FLOOR, 1}, {"lerp", WG_OP_LERP, 3},
    {"smoothstep", WG_OP_SMOOTHSTEP, 3}, {"spline", WG_OP_SPLINE, -1},
};

// ---------------------------------------------------------------- variables

static bool _vars_is_identifier(const char *name)
{
    // An empty name is refused here, because its terminator is no letter, so the loop below can
    // start at name + 1 without passing the end.
    if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z') || name[0] == '_'))
        return false;
    for (const char *c = name + 1; *c; c++) {
        bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// The built-in names take the first indexes, in the same order as g_builtin_names. An expression
// compiled without a table therefore gives a built-in name the same index as one compiled with a
// table. NULL when memory runs out; release the result with worldgen_vars_destroy.
wg_vars_t *worldgen_vars_create(void)
{
    wg_vars_t *table = (wg_vars_t *)mem_calloc_q(1, sizeof(wg_vars_t));
    if (!table)
        return NULL;
    for (uint32_t i = 0; i < WG_VARS_BUILTIN; i++)
        string_copy(table->names[i], g_builtin_names[i], WG_VAR_NAME_SIZE);
    table->count = WG_VARS_BUILTIN;
    return table;
}

void worldgen_vars_destroy(wg_vars_t *table) { mem_free_q(table); }

// Linear, case-sensitive search; returns the index or -1.
int worldgen_vars_find(const wg_vars_t *table, const char *name)
{
    if (!table || !name)
        return -1;
    for (uint32_t i = 0; i < table->count && i < WG_VARS_MAX; i++)
        if (strcmp(table->names[i], name) == 0)
            return (int)i;
    return -1;
}

// Returns the new variable's index, or -1 with the table unchanged when the name is empty, too
// long, not an identifier or already present, or when the table is full. New entries go at the
// end, so indexes given out earlier keep their meaning.
int worldgen_vars_add(wg_vars_t *table, const char *name)
{
    if (!table || !name || !name[0])
        return -1;
    // The >= leaves room for the terminator: a name may have at most WG_VAR_NAME_SIZE - 1
    // characters.
    if (strlen(name) >= WG_VAR_NAME_SIZE || !_vars_is_identifier(name))
        return -1;
    if (table->count >= WG_VARS_MAX || worldgen_vars_find(table, name) >= 0)
        return -1;
    string_copy(table->names[table->count], name, WG_VAR_NAME_SIZE);
    return (int)table->count++;
}

// Without a table the built-in variables still count, which matches the fallback to
// g_builtin_names in _parse_primary.
uint32_t worldgen_vars_count(const wg_vars_t *table) { return table ? table->count : WG_VARS_BUILTIN; }

// ----------------------------------------------------------------- compiler

namespace {
// State of one compile. The parse functions move the cursor forward through the text and append
// operations to expr as they go, so no syntax tree is built.
struct wg_parser_t {
    const char *text; // the whole expression, for the message
    const char *at;
    // May be NULL; then just the built-in names are known.
    const wg_vars_t *table;
    wg_expr_t *expr;
    // Operations that expr->ops has room for; expr->count is how many are in use.
    uint64_t capacity;
    // Nesting open at the moment, raised by _parse_or and _parse_unary together and checked
    // against WG_NEST_MAX.
    uint32_t depth;
    // Stays set once a fault is found and makes worldgen_expr_compile discard the result.
    bool failed;
    bool out_of_memory;
};
} // namespace

static bool _is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
static bool _is_digit(char c) { return c >= '0' && c <= '9'; }
static bool _is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
static bool _is_name_char(char c) { return _is_name_start(c) || _is_digit(c); }

static void _skip_blanks(wg_parser_t *p)
{
    // The terminator is not a blank, so this stops at the end of the text.
    while (_is_blank(*p->at))
        p->at++;
}

// Reports the first fault of a compile only; later ones follow from it.
static bool _fail(wg_parser_t *p, const char *near)
{
    if (!p->failed) {
        p->failed = true;
        logger_log(LOG_WARN, WG_TAG, "Bad worldgen expression near '%s' in \"%s\"", near, p->text);
    }
    return false;
}

// Appends one operation, growing the array from 16 to 32, 64 and so on. The parser emits operands
// before their operator, so plain appending yields postfix order.
static bool _emit(wg_parser_t *p, uint8_t opcode, int16_t argument, double constant)
{
    wg_expr_t *e = p->expr;
    if (e->count == p->capacity) {
        uint64_t grown = p->capacity ? p->capacity * 2 : 16;
        wg_op_t *ops = (wg_op_t *)mem_realloc_q(e->ops, grown * sizeof(wg_op_t));
        // The new pointer goes to a local first, so that after a failure e->ops still holds the
        // old block for worldgen_expr_destroy to free.
        if (!ops) {
            p->out_of_memory = true;
            // Set directly rather than through _fail, so a lack of memory is not logged as a bad
            // expression.
            p->failed = true;
            return false;
        }
        e->ops = ops;
        p->capacity = grown;
    }
    e->ops[e->count].opcode = opcode;
    e->ops[e->count].argument = argument;
    e->ops[e->count].constant = constant;
    e->count++;
    return true;
}

// Declared ahead because arguments and parentheses start again at the loosest precedence level.
static bool _parse_or(wg_parser_t *p);

// Takes a generous run of characters and lets string_parse_double judge it: "1.2.3" is read as one
// token. A sign is not part of the literal, so "-3" becomes the constant 3 followed by WG_OP_NEG.
static bool _parse_number(wg_parser_t *p)
{
    const char *start = p->at;
    const char *c = p->at;
    while (_is_digit(*c) || *c == '.')
        c++;
    if (*c == 'e' || *c == 'E') {
        c++;
        if (*c == '+' || *c == '-')
            c++;
        while (_is_digit(*c))
            c++;
    }
    size_t length = (size_t)(c - start);
    // Must come before the copy, which trusts length to fit the buffer.
    if (length > WG_NUMBER_MAX)
        return _fail(p, start);
    char token[WG_NUMBER_MAX + 1];
    memcpy(token, start, length);
    token[length] = 0;
    double value = 0;
    if (!string_parse_double(token, &value))
        return _fail(p, start);
    p->at = c;
    return _emit(p, WG_OP_CONST, 0, value);
}

// The name points into the expression text and has no terminator of its own, so both length and
// bytes are compared; "min" does not match "minimum".
static const wg_func_t *_func_find(const char *name, size_t length)
{
    for (const wg_func_t &f : _func_table)
        if (strlen(f.name) == length && memcmp(f.name, name, length) == 0)
            return &f;
    return NULL;
}

// Entered with the cursor on '('. The arguments are compiled in order and leave their values on
// the stack in that order, then the function's operation consumes them: clamp(depth, 0, 4) becomes
// VAR, CONST, CONST, CLAMP.
static bool _parse_call(wg_parser_t *p, const char *name, size_t length)
{
    const wg_func_t *func = _func_find(name, length);
    if (!func)
        return _fail(p, name);
    p->at++; // '('
    int args = 0;
    _skip_blanks(p);
    // An empty list skips the loop and is refused by the count check, as no function takes zero
    // arguments. A trailing comma fails inside _parse_or, which finds ')' where a value should
    // start.
    if (*p->at != ')') {
        for (;;) {
            if (!_parse_or(p))
                return false;
            args++;
            _skip_blanks(p);
            if (*p->at == ',') {
                p->at++;
                continue;
            }
            break;
        }
    }
    if (*p->at != ')')
        return _fail(p, p->at);
    // A spline takes x and then 2 to 16 pairs of knot x and y, so the count is odd and runs from 1
    // + 2 * 2 = 5 to 1 + 2 * 16 = 33. The evaluators, _expr_straight and the 33-element buffers
    // rely on the same limits.
    bool count_ok = func->args < 0 ? (args >= 5 && args <= 33 && (args & 1)) : args == func->args;
    if (!count_ok)
        return _fail(p, name);
    p->at++;
    // Only a spline varies in operand count, so it alone stores the count in the operation, where
    // _op_pops reads it.
    return _emit(p, func->opcode, func->opcode == WG_OP_SPLINE ? (int16_t)args : 0, 0);
}

static bool _parse_primary(wg_parser_t *p)
{
    _skip_blanks(p);
    char c = *p->at;
    // A leading dot needs a digit after it, so ".5" is a number and a lone "." is a fault.
    if (_is_digit(c) || (c == '.' && _is_digit(p->at[1])))
        return _parse_number(p);
    if (c == '(') {
        p->at++;
        if (!_parse_or(p))
            return false;
        _skip_blanks(p);
        if (*p->at != ')')
            return _fail(p, p->at);
        p->at++;
        return true;
    }
    if (_is_name_start(c)) {
        const char *name = p->at;
        while (_is_name_char(*p->at))
            p->at++;
        size_t length = (size_t)(p->at - name);
        const char *after = p->at;
        while (_is_blank(*after))
            after++;
        // A name followed by '(' is a call even with blanks between, and even if a variable has
        // the same name. Without the parenthesis it is looked up as a variable, so the two kinds
        // of name do not collide.
        if (*after == '(') {
            p->at = after;
            return _parse_call(p, name, length);
        }
        char buffer[WG_VAR_NAME_SIZE];
        int index = -1;
        // A longer name cannot be in the table, so it skips the copy and is reported as unknown
        // below.
        if (length < WG_VAR_NAME_SIZE) {
            memcpy(buffer, name, length);
            buffer[length] = 0;
            if (p->table) {
                index = worldgen_vars_find(p->table, buffer);
            } else {
                for (int i = 0; i < WG_VARS_BUILTIN; i++)
                    if (strcmp(g_builtin_names[i], buffer) == 0)
                        index = i;
            }
        }
        if (index < 0)
            return _fail(p, name);
        // Records the variable for worldgen_expr_uses. The shift needs the index to stay below 64.
        p->expr->mask |= 1ull << index;
        return _emit(p, WG_OP_VAR, (int16_t)index, 0);
    }
    return _fail(p, p->at);
}

// Handles a run of prefix operators by recursion and emits them after the operand, innermost
// first: "-!x" becomes VAR, NOT, NEG. They bind tighter than the binary operators, so "-a * b"
// negates a before multiplying.
static bool _parse_unary(wg_parser_t *p)
{
    _skip_blanks(p);
    char c = *p->at;
    if (c != '!' && c != '-' && c != '+')
        return _parse_primary(p);
    // "!=" where an operand should begin is reported here, at the operator, instead of at the '='
    // after a consumed '!'.
    if (c == '!' && p->at[1] == '=')
        return _fail(p, p->at);
    // A long run such as "----x" recurses without passing through _parse_or, so it has to be
    // counted here as well.
    if (++p->depth > WG_NEST_MAX)
        return _fail(p, p->at);
    p->at++;
    bool ok = _parse_unary(p);
    p->depth--;
    if (!ok)
        return false;
    if (c == '-')
        return _emit(p, WG_OP_NEG, 0, 0);
    if (c == '!')
        return _emit(p, WG_OP_NOT, 0, 0);
    // Unary plus changes nothing and emits no operation.
    return true;
}

// Reads one binary operator of the level at p->at; its length, or 0.
typedef size_t (*wg_op_match_fn)(const char *at, uint8_t *opcode);

static size_t _match_product(const char *at, uint8_t *opcode)
{
    if (*at == '*') { *opcode = WG_OP_MUL; return 1; }
    if (*at == '/') { *opcode = WG_OP_DIV; return 1; }
    return 0;
}

static size_t _match_sum(const char *at, uint8_t *opcode)
{
    if (*at == '+') { *opcode = WG_OP_ADD; return 1; }
    if (*at == '-') { *opcode = WG_OP_SUB; return 1; }
    return 0;
}

static size_t _match_comparison(const char *at, uint8_t *opcode)
{
    // Looks one character ahead, so "<=" is taken whole and does not leave a stray '=' for the
    // right operand.
    if (at[0] == '<') { *opcode = at[1] == '=' ? WG_OP_LE : WG_OP_LT; return at[1] == '=' ? 2 : 1; }
    if (at[0] == '>') { *opcode = at[1] == '=' ? WG_OP_GE : WG_OP_GT; return at[1] == '=' ? 2 : 1; }
    return 0;
}

static size_t _match_equality(const char *at, uint8_t *opcode)
{
    // A single '=' matches no level. The expression ends before it, and the caller that expected a
    // ')' or the end of the text reports the fault.
    if (at[0] == '=' && at[1] == '=') { *opcode = WG_OP_EQ; return 2; }
    if (at[0] == '!' && at[1] == '=') { *opcode = WG_OP_NE; return 2; }
    return 0;
}

static size_t _match_and(const char *at, uint8_t *opcode)
{
    if (at[0] == '&' && at[1] == '&') { *opcode = WG_OP_AND; return 2; }
    return 0;
}

static size_t _match_or(const char *at, uint8_t *opcode)
{
    if (at[0] == '|' && at[1] == '|') { *opcode = WG_OP_OR; return 2; }
    return 0;
}

// Precedence levels from loosest to tightest; level 6 is unary.
static const wg_op_match_fn g_levels[] = {_match_or, _match_and, _match_equality, _match_comparison, _match_sum,
                                          _match_product};
#define WG_LEVELS (sizeof(g_levels) / sizeof(g_levels[0]))

// Parses one precedence level: an operand of the next tighter level, then operator and operand
// pairs while this level's operators follow. In "1 + 2 * 3" the sum level reads 1, matches '+',
// and the product level reads "2 * 3" whole, which gives 1, 2, 3, MUL, ADD.
static bool _parse_level(wg_parser_t *p, size_t level)
{
    if (level == WG_LEVELS)
        return _parse_unary(p);
    if (!_parse_level(p, level + 1))
        return false;
    for (;;) {
        _skip_blanks(p);
        uint8_t opcode = 0;
        size_t length = g_levels[level](p->at, &opcode);
        // Leaving the loop here is the normal end of a level; a character that no level knows is
        // judged further up.
        if (!length)
            return true;
        p->at += length;
        // Emitting right after the right operand makes operators group to the left: "a - b - c" is
        // (a - b) - c. Comparisons chain the same way, so "a < b < c" compares the 0 or 1 of "a <
        // b" with c.
        if (!_parse_level(p, level + 1) || !_emit(p, opcode, 0, 0))
            return false;
    }
}

// Entry point for the whole text, a parenthesised part and a function argument. The steps between
// here and _parse_unary are a fixed number of levels, so one count per entry is enough to bound
// the stack.
static bool _parse_or(wg_parser_t *p)
{
    if (++p->depth > WG_NEST_MAX)
        return _fail(p, p->at);
    bool ok = _parse_level(p, 0);
    p->depth--;
    return ok;
}

static bool _expr_straight(const wg_expr_t *e);
static void _expr_starts(const wg_expr_t *e, int16_t *starts);

// Longest program that worldgen_expr_eval_mask walks node by node. It also sizes that function's
// local starts array; longer programs go through the lane evaluator.
#define WG_MASK_OPS 128

// Compiles text into an expression that the caller owns and frees with worldgen_expr_destroy. NULL
// for missing or empty text, a syntax fault, an unknown name or lack of memory. With a NULL table
// only built-in names resolve; with one, variables must have been added to it before this call.
wg_expr_t *worldgen_expr_compile(const char *text, const wg_vars_t *table)
{
    if (!text || !text[0])
        return NULL;
    wg_expr_t *expr = (wg_expr_t *)mem_calloc_q(1, sizeof(wg_expr_t));
    if (!expr)
        return NULL;
    wg_parser_t p = {};
    p.text = text;
    p.at = text;
    p.table = table;
    p.expr = expr;
    bool ok = _parse_or(&p);
    if (ok) {
        // A complete expression followed by more text is a fault, as in "1 2" or "a = b"; only
        // trailing blanks are allowed.
        _skip_blanks(&p);
        if (*p.at)
            ok = _fail(&p, p.at);
    }
    if (!ok || p.failed) {
        worldgen_expr_destroy(expr);
        return NULL;
    }
    // 1 means straight, 2 means not. 0 stands for not yet worked out, which the evaluators settle
    // for themselves on each call.
    expr->straight = _expr_straight(expr) ? 1 : 2;
    // Caching the subtree starts is optional. If this allocation fails the pointer stays NULL and
    // worldgen_expr_eval_mask computes them per call. Indexes fit int16_t because the count is at
    // most WG_MASK_OPS.
    if (expr->straight == 1 && expr->count > 0 && expr->count <= WG_MASK_OPS) {
        expr->starts = (int16_t *)mem_alloc_q(expr->count * sizeof(int16_t));
        if (expr->starts)
            _expr_starts(expr, expr->starts);
    }
    return expr;
}

void worldgen_expr_destroy(wg_expr_t *expression)
{
    if (!expression)
        return;
    mem_free_q(expression->ops);
    mem_free_q(expression->starts);
    mem_free_q(expression);
}

// ---------------------------------------------------------------- evaluator

static double _spline(const double *args, int count)
{
    // Piecewise linear through the knots, flat beyond both ends. With knots (0, 10) and (10, 30),
    // x = 5 gives 10 + 20 * 5 / 10 = 20, and x = 50 gives 30.
    double x = args[0];
    int n = (count - 1) / 2;
    const double *k = args + 1; // x0, y0, x1, y1, ...
    if (x >= k[2 * (n - 1)])
        return k[2 * (n - 1) + 1];
    // A NaN fails the ordered comparisons, so it is caught explicitly and takes the first knot's
    // y.
    if (x <= k[0] || x != x)
        return k[1];
    for (int j = 1; j < n; j++) {
        double xj = k[2 * j], xp = k[2 * (j - 1)];
        // The first knot at or past x closes the segment, which is why the knot x values are
        // expected in ascending order.
        if (xj >= x) {
            double yj = k[2 * j + 1], yp = k[2 * (j - 1) + 1];
            if (xj == xp)
                return yj;
            return yp + (yj - yp) * (x - xp) / (xj - xp);
        }
    }
    return k[2 * (n - 1) + 1];
}

// How many values an operation takes off the stack. Each pushes one result, so the stack height
// changes by 1 - pops. The default covers the two-operand operators; a new operation with another
// count needs its own case.
static int _op_pops(const wg_op_t *op)
{
    switch (op->opcode) {
    case WG_OP_CONST:
    case WG_OP_VAR:
        return 0;
    case WG_OP_NEG:
    case WG_OP_NOT:
    case WG_OP_ABS:
    case WG_OP_FLOOR:
        return 1;
    case WG_OP_CLAMP:
    case WG_OP_LERP:
    case WG_OP_SMOOTHSTEP:
        return 3;
    case WG_OP_SPLINE:
        return op->argument;
    default:
        return 2;
    }
}

// Runs the postfix program for one cell. Stack under- or overflow, an unknown operation or a bad
// spline count ends it with 0 for the whole expression, not just for that step.
// worldgen_expr_eval_lanes sends programs that are not straight here to keep that rule.
double worldgen_expr_eval(const wg_expr_t *expression, const wg_cell_vars_t *values)
{
    if (!expression || !values)
        return 0;
    // Left uninitialised: just the slots below sp are read, and those have been written.
    double stack[WG_EXPR_STACK];
    int sp = 0; // values on the stack
// Operands of an n-operand operation; the result goes where the first was.
#define WG_NEED(n)                                                                                                  \
    if (sp < (n))                                                                                                   \
        return 0;                                                                                                   \
    double *s = stack + sp - (n);                                                                                   \
    sp -= (n) - 1
// The binary operators, listed once for both evaluators: each expands the
// list into its own cases, so every case keeps its one expression.
#define WG_BINARY_OPS(X) \
    X(WG_OP_ADD, a + b) \
    X(WG_OP_SUB, a - b) \
    X(WG_OP_MUL, a * b) \
    X(WG_OP_DIV, b == 0 ? 0 : a / b) \
    X(WG_OP_LT, a < b ? 1 : 0) \
    X(WG_OP_LE, a <= b ? 1 : 0) \
    X(WG_OP_GT, a > b ? 1 : 0) \
    X(WG_OP_GE, a >= b ? 1 : 0) \
    X(WG_OP_EQ, a == b ? 1 : 0) \
    X(WG_OP_NE, a != b ? 1 : 0) \
    X(WG_OP_AND, (a == 0 || b == 0) ? 0 : 1) \
    X(WG_OP_OR, (a != 0 || b != 0) ? 1 : 0) \
    X(WG_OP_MIN, a < b ? a : b) \
    X(WG_OP_MAX, a > b ? a : b)
#define WG_BINARY_CASE(code, expr) \
    case code:                     \
        WG_BINARY(expr)
// With sp at 3, WG_NEED(2) points s at stack[1] and lowers sp to 2, so the result written to s[0]
// is the new top. The braces keep s, a and b local to the case, and the break leaves the switch.
#define WG_BINARY(expr)                                                                                             \
    {                                                                                                               \
        WG_NEED(2);                                                                                                 \
        double a = s[0], b = s[1];                                                                                  \
        s[0] = (expr);                                                                                              \
        break;                                                                                                      \
    }
    const wg_op_t *op = expression->ops, *end = op + expression->count;
    for (; op < end; op++) {
        switch (op->opcode) {
        case WG_OP_CONST:
            if (sp >= WG_EXPR_STACK)
                return 0;
            stack[sp++] = op->constant;
            break;
        case WG_OP_VAR:
            if (sp >= WG_EXPR_STACK)
                return 0;
            // An index outside the variable range reads as 0 rather than past the array.
            stack[sp++] = (op->argument >= 0 && op->argument < WG_VARS_MAX) ? values->values[op->argument] : 0;
            break;
        case WG_OP_NEG: {
            WG_NEED(1);
            s[0] = -s[0];
            break;
        }
        case WG_OP_NOT: {
            WG_NEED(1);
            s[0] = s[0] == 0 ? 1 : 0;
            break;
        }
        // Both sides of && and || are already on the stack here, so nothing is skipped as in C.
        // Dividing by zero gives 0, and a NaN counts as true in && and ||.
        WG_BINARY_OPS(WG_BINARY_CASE)
        case WG_OP_CLAMP: {
            WG_NEED(3);
            double x = s[0], lo = s[1], hi = s[2];
            // The lower bound is tested first, so with crossed bounds it can win: clamp(5, 10, 3)
            // is 10. A NaN x fails both tests and passes through.
            s[0] = lo > x ? lo : (hi < x ? hi : x);
            break;
        }
        case WG_OP_ABS: {
            WG_NEED(1);
            s[0] = s[0] < 0 ? -s[0] : s[0];
            break;
        }
        case WG_OP_FLOOR: {
            WG_NEED(1);
            double x = s[0];
            // Doubles this large have no fractional part, so floor would change nothing.
            s[0] = (x > 9e18 || x < -9e18) ? x : std::floor(x);
            break;
        }
        case WG_OP_LERP: {
            WG_NEED(3);
            // The weight is not limited to 0..1: lerp(10, 20, 1.5) is 25.
            s[0] = s[0] + (s[1] - s[0]) * s[2];
            break;
        }
        case WG_OP_SMOOTHSTEP: {
            WG_NEED(3);
            double e0 = s[0], e1 = s[1], x = s[2], f;
            // Equal edges would divide by zero, so they make a plain step that is already 1 at the
            // edge.
            if (e1 == e0) {
                f = x >= e0 ? 1 : 0;
            } else {
                // Edges may also descend. smoothstep(0, 10, 2.5) has f = 0.25 and gives 0.15625;
                // smoothstep(10, 0, 2.5) has f = 0.75 and gives 0.84375.
                f = (x - e0) / (e1 - e0);
                f = f < 0 ? 0 : (f > 1 ? 1 : f);
            }
            s[0] = f * f * (3 - 2 * f);
            break;
        }
        case WG_OP_SPLINE: {
            int k = op->argument;
            // The count decides how much of the stack is read, so it is checked before WG_NEED
            // uses it.
            if (k < 5 || k > 33 || !(k & 1))
                return 0;
            WG_NEED(k);
            s[0] = _spline(s, k);
            break;
        }
        default:
            return 0;
        }
    }
#undef WG_BINARY_CASE
#undef WG_BINARY
#undef WG_NEED
    // An empty program answers 0.
    return sp > 0 ? stack[sp - 1] : 0;
}

// True when the program runs to its end on any input: no stack under- or
// overflow and only known operations, so no lane stops early.
static bool _expr_straight(const wg_expr_t *e)
{
    int sp = 0;
    for (uint64_t i = 0; i < e->count; i++) {
        const wg_op_t *op = &e->ops[i];
        // Relies on WG_OP_SPLINE having the highest opcode value. An operation added after it
        // would be taken as unknown until this test changes.
        if (op->opcode > WG_OP_SPLINE)
            return false;
        if (op->opcode == WG_OP_SPLINE && (op->argument < 5 || op->argument > 33 || !(op->argument & 1)))
            return false;
        if (op->opcode == WG_OP_VAR && !(op->argument >= 0 && op->argument < WG_VARS_MAX))
            return false;
        int pops = _op_pops(op);
        if (pops == 0) {
            if (sp >= WG_EXPR_STACK)
                return false;
            sp++;
        } else {
            // Simulates just the height of the stack. As no operation branches, one pass over the
            // program settles it for whatever values it is run with.
            if (sp < pops)
                return false;
            sp -= pops - 1;
        }
    }
    return true;
}

// Matches the 64 bits of the lane masks, and worldgen_expr_eval_lanes cuts its count to the same
// number.
#define WG_LANES 64

// One block of at most WG_LANES lanes; the same operations as the single
// evaluator, lane by lane, so every result is the same bits. FULL fixes the
// lane count at WG_LANES, so the lane loops have a known length and become
// plain vector code.
template <bool FULL>
static inline __attribute__((always_inline)) void _expr_block(const wg_expr_t *e, const double *const *rows, uint64_t varying, uint32_t first,
                        uint32_t lanes, double *out)
{
    const uint32_t n = FULL ? WG_LANES : lanes;
    // Each stack slot is a row of 64 lanes, so an operation finishes the whole block before the
    // next one starts.
    double stack[WG_EXPR_STACK][WG_LANES];
    int sp = 0;
    const wg_op_t *op = e->ops, *end = op + e->count;
#define WG_LANE_BINARY_CASE(code, expr) \
    case code:                          \
        WG_LANE_BINARY(expr)
// Has no stack checks, because worldgen_expr_eval_lanes lets only straight programs in. The result
// overwrites the left operand's row, which is the new top once sp drops by one.
#define WG_LANE_BINARY(expr)                                                                                        \
    {                                                                                                               \
        double *sa = stack[sp - 2], *sb = stack[sp - 1];                                                            \
        for (uint32_t j = 0; j < n; j++) {                                                                          \
            double a = sa[j], b = sb[j];                                                                            \
            sa[j] = (expr);                                                                                         \
        }                                                                                                           \
        sp--;                                                                                                       \
        break;                                                                                                      \
    }
    for (; op < end; op++) {
        switch (op->opcode) {
        case WG_OP_CONST:
            for (uint32_t j = 0; j < n; j++)
                stack[sp][j] = op->constant;
            sp++;
            break;
        case WG_OP_VAR: {
            const int i = op->argument;
            // A variable comes in one of three forms: no row reads as 0, a set bit in varying
            // means one value per lane counted from first, and otherwise row[0] serves all lanes.
            const double *row = rows[i];
            if (!row)
                for (uint32_t j = 0; j < n; j++)
                    stack[sp][j] = 0;
            else if ((varying >> i) & 1)
                for (uint32_t j = 0; j < n; j++)
                    stack[sp][j] = row[first + j];
            else
                for (uint32_t j = 0; j < n; j++)
                    stack[sp][j] = row[0];
            sp++;
            break;
        }
        case WG_OP_NEG:
            for (uint32_t j = 0; j < n; j++)
                stack[sp - 1][j] = -stack[sp - 1][j];
            break;
        case WG_OP_NOT:
            for (uint32_t j = 0; j < n; j++)
                stack[sp - 1][j] = stack[sp - 1][j] == 0 ? 1 : 0;
            break;
        WG_BINARY_OPS(WG_LANE_BINARY_CASE)
        case WG_OP_ABS:
            for (uint32_t j = 0; j < n; j++) {
                double x = stack[sp - 1][j];
                stack[sp - 1][j] = x < 0 ? -x : x;
            }
            break;
        case WG_OP_FLOOR:
            for (uint32_t j = 0; j < n; j++) {
                double x = stack[sp - 1][j];
                stack[sp - 1][j] = (x > 9e18 || x < -9e18) ? x : std::floor(x);
            }
            break;
        case WG_OP_CLAMP:
        case WG_OP_LERP:
        case WG_OP_SMOOTHSTEP:
        case WG_OP_SPLINE: {
            const int k = op->opcode == WG_OP_SPLINE ? op->argument : 3;
            // The operands lie in k neighbouring rows. Each lane gathers its own into s, and its
            // result then goes to the first operand's row, which becomes the top.
            const int base = sp - k;
            for (uint32_t j = 0; j < n; j++) {
                // Sized for the largest spline: x and 16 knot pairs.
                double s[33];
                for (int m = 0; m < k; m++)
                    s[m] = stack[base + m][j];
                double r;
                if (op->opcode == WG_OP_CLAMP) {
                    double x = s[0], lo = s[1], hi = s[2];
                    r = lo > x ? lo : (hi < x ? hi : x);
                } else if (op->opcode == WG_OP_LERP) {
                    r = s[0] + (s[1] - s[0]) * s[2];
                } else if (op->opcode == WG_OP_SMOOTHSTEP) {
                    double e0 = s[0], e1 = s[1], x = s[2], f;
                    if (e1 == e0) {
                        f = x >= e0 ? 1 : 0;
                    } else {
                        f = (x - e0) / (e1 - e0);
                        f = f < 0 ? 0 : (f > 1 ? 1 : f);
                    }
                    r = f * f * (3 - 2 * f);
                } else {
                    r = _spline(s, k);
                }
                stack[base][j] = r;
            }
            sp = base + 1;
            break;
        }
        default:
            break;
        }
    }
#undef WG_LANE_BINARY_CASE
#undef WG_LANE_BINARY
#undef WG_BINARY_OPS
    for (uint32_t j = 0; j < n; j++)
        out[j] = sp > 0 ? stack[sp - 1][j] : 0;
}

// An AVX2 and a plain copy of the block loops, picked on first use: twice the
// lanes per instruction, and the same bits (no fused multiply-add either way).
// Not by the loader, as the noise kernels; ThreadSanitizer builds keep the
// plain copy, as they do.
static void _expr_block_full_plain(const wg_expr_t *e, const double *const *rows, uint64_t varying, uint32_t first,
                                   double *out)
{
    _expr_block<true>(e, rows, varying, first, WG_LANES, out);
}

static void _expr_block_part_plain(const wg_expr_t *e, const double *const *rows, uint64_t varying, uint32_t first,
                                   uint32_t lanes, double *out)
{
    _expr_block<false>(e, rows, varying, first, lanes, out);
}

#if defined(__SANITIZE_THREAD__)
// With these names defined, callers reach the plain copy directly and no processor check is made.
#define _expr_block_full _expr_block_full_plain
#define _expr_block_part _expr_block_part_plain
#else
// The body is a forced-inline template, so it is compiled again inside this function under its
// AVX2 target. An ordinary call would run code built for the base target.
__attribute__((target("avx2"))) static void _expr_block_full_avx2(const wg_expr_t *e, const double *const *rows,
                                                                  uint64_t varying, uint32_t first, double *out)
{
    _expr_block<true>(e, rows, varying, first, WG_LANES, out);
}

__attribute__((target("avx2"))) static void _expr_block_part_avx2(const wg_expr_t *e, const double *const *rows,
                                                                  uint64_t varying, uint32_t first, uint32_t lanes,
                                                                  double *out)
{
    _expr_block<false>(e, rows, varying, first, lanes, out);
}

static bool _worldgen_expr_wide(void)
{
    // A function-level static is initialised once, even with several threads arriving together, so
    // the processor is asked a single time.
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
}

static void _expr_block_full(const wg_expr_t *e, const double *const *rows, uint64_t varying, uint32_t first,
                             double *out)
{
    (_worldgen_expr_wide() ? _expr_block_full_avx2 : _expr_block_full_plain)(e, rows, varying, first, out);
}

static void _expr_block_part(const wg_expr_t *e, const double *const *rows, uint64_t varying, uint32_t first,
                             uint32_t lanes, double *out)
{
    (_worldgen_expr_wide() ? _expr_block_part_avx2 : _expr_block_part_plain)(e, rows, varying, first, lanes, out);
}
#endif

// Evaluates the expression for n lanes into out. rows needs WG_VARS_MAX entries, which may be
// NULL; rows flagged in varying need n values and the others one. n is cut to 64, and lanes of out
// past the cut stay untouched. Without an expression or rows the results are 0.
void worldgen_expr_eval_lanes(const wg_expr_t *expression, const double *const *rows, uint64_t varying, uint32_t n,
                              double *out)
{
    if (!out || n == 0)
        return;
    if (n > 64)
        n = 64;
    if (!expression || !rows) {
        for (uint32_t j = 0; j < n; j++)
            out[j] = 0;
        return;
    }
    // An expression that was not marked by the compiler is checked on the spot; the answer is not
    // stored, as the expression is const here.
    const bool straight = expression->straight ? expression->straight == 1 : _expr_straight(expression);
    if (!straight) {
        // A program that stops early answers 0 part-way; the single
        // evaluator has that rule, so each lane goes through it.
        wg_cell_vars_t v;
        memset(&v, 0, sizeof v);
        for (uint32_t j = 0; j < n; j++) {
            for (int i = 0; i < WG_VARS_MAX; i++)
                v.values[i] = rows[i] ? rows[i][((varying >> i) & 1) ? j : 0] : 0;
            out[j] = worldgen_expr_eval(expression, &v);
        }
        return;
    }
    // With n cut to 64 this makes one pass: 64 lanes take the fixed-size block, fewer take the
    // other.
    for (uint32_t first = 0; first < n; first += WG_LANES) {
        if (n - first >= WG_LANES)
            _expr_block_full(expression, rows, varying, first, out + first);
        else
            _expr_block_part(expression, rows, varying, first, n - first, out + first);
    }
}

// ------------------------------------------------------------ lane masks

// A straight program's subtrees: each op's operands are the values on top of
// the stack, so its subtree starts where its first operand's does.
static void _expr_starts(const wg_expr_t *e, int16_t *starts)
{
    // Holds operation indexes, not values. For "a < b + 1" the operations are a, b, 1, ADD, LT and
    // their starts come out as 0, 1, 2, 1, 0: ADD begins at b and LT at a. Needs a straight
    // program and room for count entries.
    int16_t stack[WG_EXPR_STACK];
    int sp = 0;
    for (uint64_t i = 0; i < e->count; i++) {
        const int pops = _op_pops(&e->ops[i]);
        sp -= pops;
        starts[i] = pops ? starts[stack[sp]] : (int16_t)i;
        stack[sp++] = (int16_t)i;
    }
}

namespace {
// A condition over the lanes of one column, node by node: logic nodes give
// bits, everything under a comparison is left to the lane evaluator.
struct wg_mask_ctx_t {
    // The context borrows its pointers, so expression, rows and starts must outlive the walk.
    const wg_expr_t *e;
    const double *const *rows;
    uint64_t varying;
    const int16_t *start; // first op of the subtree that ends at each op
};
} // namespace

// The lanes of the subtree ending at op end over the span of need: a pointer
// to lane 0 of its values, one value for all lanes when *scalar.
static const double *_mask_operand(const wg_mask_ctx_t *c, int end, uint64_t need, double *buf, bool *scalar)
{
    const wg_op_t *op = &c->e->ops[end];
    *scalar = true;
    if (op->opcode == WG_OP_CONST) {
        // Only lane 0 is filled, which is enough because scalar is already true.
        buf[0] = op->constant;
        return buf;
    }
    if (op->opcode == WG_OP_VAR) {
        const double *row = c->rows[op->argument];
        if (!row) {
            buf[0] = 0;
            return buf;
        }
        *scalar = !((c->varying >> op->argument) & 1);
        // Returns the caller's row itself without copying, so buf stays unused here.
        return row;
    }
    const int first = c->start[end];
    // A view of the parent's operations that owns nothing and must not be passed to
    // worldgen_expr_destroy. A complete subtree of a straight program is straight itself, so it is
    // marked as such and not checked again.
    wg_expr_t sub = {};
    sub.ops = c->e->ops + first;
    sub.count = (uint64_t)(end - first + 1);
    sub.straight = 1;
    bool varies = false;
    for (int k = first; k <= end && !varies; k++)
        varies = sub.ops[k - first].opcode == WG_OP_VAR && ((c->varying >> sub.ops[k - first].argument) & 1);
    if (!varies) {
        // The same value in every lane (sea_level + 2): one lane.
        worldgen_expr_eval_lanes(&sub, c->rows, 0, 1, buf);
        return buf;
    }
    *scalar = false;
    // The lowest and highest lanes asked for. need must not be 0, for which these builtins are
    // undefined; _mask_node returns early in that case. For need = 0xB0 the span is 4 to 7.
    int32_t a = __builtin_ctzll(need), b = 63 - __builtin_clzll(need);
    // A wide span runs as one full block, which is plain vector code.
    if (b - a >= 31) {
        // Widening to the full block reads lanes outside need, so varying rows must hold 64
        // readable values whenever the span covers 32 lanes or more.
        a = 0;
        b = 63;
    }
    const double *shifted[WG_VARS_MAX];
    memcpy(shifted, c->rows, sizeof shifted);
    // Visits the set bits from lowest to highest, clearing one per turn. Only varying rows move; a
    // constant row must still be read at its first element.
    for (uint64_t m = c->varying; m; m &= m - 1) {
        const int i = __builtin_ctzll(m);
        if (shifted[i])
            shifted[i] += a;
    }
    // The shifted rows make lane 0 of this call lane a of the column, and buf + a puts the results
    // back at their own lanes. Entries outside a to b stay unset.
    worldgen_expr_eval_lanes(&sub, shifted, c->varying, (uint32_t)(b - a + 1), buf + a);
    return buf;
}

template <uint8_t OP> static inline bool _mask_cmp(double x, double y)
{
    return OP == WG_OP_LT ? x < y : OP == WG_OP_LE ? x <= y : OP == WG_OP_GT ? x > y : OP == WG_OP_GE ? x >= y
         : OP == WG_OP_EQ ? x == y : x != y;
}

// The same comparisons two lanes at a time (NaN compares as in C: false, and
// true for !=).
template <uint8_t OP> static inline __m128d _mask_cmp2(__m128d x, __m128d y)
{
    return OP == WG_OP_LT ? _mm_cmplt_pd(x, y) : OP == WG_OP_LE ? _mm_cmple_pd(x, y)
         : OP == WG_OP_GT ? _mm_cmpgt_pd(x, y) : OP == WG_OP_GE ? _mm_cmpge_pd(x, y)
         : OP == WG_OP_EQ ? _mm_cmpeq_pd(x, y) : _mm_cmpneq_pd(x, y);
}

// Compares two operands from _mask_operand and returns the lanes of need where the comparison
// holds. A scalar side is read at index 0, the other side at the lane's own index.
template <uint8_t OP> static uint64_t _mask_compare(const double *pa, bool sa, const double *pb, bool sb, uint64_t need)
{
    if (sa && sb)
        return _mask_cmp<OP>(pa[0], pb[0]) ? need : 0;
    const int32_t a = __builtin_ctzll(need), b = 63 - __builtin_clzll(need);
    uint64_t bits = 0;
    // This limit must equal the one in _mask_operand. Only spans that wide have their buffers
    // filled for all 64 lanes; a lower limit here would read unset values.
    if (b - a >= 31) {
        // All 64 lanes, as the operands hold them for a wide span.
        const __m128d x = _mm_set1_pd(pa[0]), y = _mm_set1_pd(pb[0]);
        if (sa) {
            // Each step yields two bits, which are shifted to lanes j and j + 1.
            for (int32_t j = 0; j < 64; j += 2)
                bits |= (uint64_t)_mm_movemask_pd(_mask_cmp2<OP>(x, _mm_loadu_pd(pb + j))) << j;
        } else if (sb) {
            for (int32_t j = 0; j < 64; j += 2)
                bits |= (uint64_t)_mm_movemask_pd(_mask_cmp2<OP>(_mm_loadu_pd(pa + j), y)) << j;
        } else {
            for (int32_t j = 0; j < 64; j += 2)
                bits |= (uint64_t)_mm_movemask_pd(_mask_cmp2<OP>(_mm_loadu_pd(pa + j), _mm_loadu_pd(pb + j))) << j;
        }
        // The loops also compare lanes nobody asked for, so their bits are dropped here.
        return bits & need;
    }
    for (int32_t j = a; j <= b; j++)
        bits |= (uint64_t)_mask_cmp<OP>(pa[sa ? 0 : j], pb[sb ? 0 : j]) << j;
    return bits & need;
}

// Which lanes of need the subtree ending at op end is non-zero at. An && or
// || asks its right side only at the lanes its left side leaves open.
static uint64_t _mask_node(const wg_mask_ctx_t *c, int end, uint64_t need)
{
    // Ends the recursion once no lane is left open, and keeps the bit scans further down from
    // seeing 0.
    if (!need)
        return 0;
    const wg_op_t *op = &c->e->ops[end];
    const uint8_t code = op->opcode;
    // In postfix the single operand ends right before its operator. Masking with need keeps the
    // complement from setting lanes outside it.
    if (code == WG_OP_NOT)
        return need & ~_mask_node(c, end - 1, need);
    // Relies on the comparison opcodes lying next to each other from WG_OP_LT to WG_OP_NE.
    if (code == WG_OP_AND || code == WG_OP_OR || (code >= WG_OP_LT && code <= WG_OP_NE)) {
        // The right operand ends just before the operator, and the left one just before the right
        // one starts. For "a < b + 1" the operator is at 4, so right is 3 and left is start[3] - 1
        // = 0.
        const int right = end - 1, left = c->start[right] - 1;
        // The lanes where the left side holds become the need of the right side.
        if (code == WG_OP_AND)
            return _mask_node(c, right, _mask_node(c, left, need));
        if (code == WG_OP_OR) {
            const uint64_t l = _mask_node(c, left, need);
            // With need 1111 and a left side true at 0011, the right side is asked at 1100 only.
            // Skipping lanes cannot change a result, as expressions have no side effects.
            return l | _mask_node(c, right, need & ~l);
        }
        double buf_a[64], buf_b[64];
        bool sa, sb;
        const double *pa = _mask_operand(c, left, need, buf_a, &sa);
        const double *pb = _mask_operand(c, right, need, buf_b, &sb);
        switch (code) {
        case WG_OP_LT: return _mask_compare<WG_OP_LT>(pa, sa, pb, sb, need);
        case WG_OP_LE: return _mask_compare<WG_OP_LE>(pa, sa, pb, sb, need);
        case WG_OP_GT: return _mask_compare<WG_OP_GT>(pa, sa, pb, sb, need);
        case WG_OP_GE: return _mask_compare<WG_OP_GE>(pa, sa, pb, sb, need);
        case WG_OP_EQ: return _mask_compare<WG_OP_EQ>(pa, sa, pb, sb, need);
        default: return _mask_compare<WG_OP_NE>(pa, sa, pb, sb, need);
        }
    }
    // An arithmetic value used as a condition: it counts as true where it differs from 0, and a
    // NaN does too.
    double buf[64];
    bool scalar;
    const double *p = _mask_operand(c, end, need, buf, &scalar);
    const double zero = 0;
    return _mask_compare<WG_OP_NE>(p, scalar, &zero, true, need);
}

// Sets bit j when lane j is in need and the expression is non-zero there, matching
// worldgen_expr_eval_bool lane by lane. Varying rows are indexed by lane from 0, whatever part of
// them need covers.
uint64_t worldgen_expr_eval_mask(const wg_expr_t *expression, const double *const *rows, uint64_t varying,
                                 uint64_t need)
{
    if (!need)
        return 0;
    if (!expression || !rows)
        return 0;
    const bool straight = expression->straight ? expression->straight == 1 : _expr_straight(expression);
    if (!straight || expression->count == 0 || expression->count > WG_MASK_OPS) {
        // The lane evaluator over the span of need, its own rules kept.
        const int32_t a = __builtin_ctzll(need), b = 63 - __builtin_clzll(need);
        const double *shifted[WG_VARS_MAX];
        // Moves the varying rows so that lane a comes first; NULL and constant rows are passed on
        // as they are.
        for (int i = 0; i < WG_VARS_MAX; i++)
            shifted[i] = rows[i] && ((varying >> i) & 1) ? rows[i] + a : rows[i];
        double out[64];
        worldgen_expr_eval_lanes(expression, shifted, varying, (uint32_t)(b - a + 1), out);
        uint64_t bits = 0;
        for (int32_t j = 0; j <= b - a; j++)
            bits |= (uint64_t)(out[j] != 0) << (a + j);
        return bits & need;
    }
    // Used when the compiler could not cache the starts. They stay in this call's own stack frame
    // because the expression is const and may be shared.
    int16_t local[WG_MASK_OPS];
    if (!expression->starts)
        _expr_starts(expression, local);
    wg_mask_ctx_t c;
    c.e = expression;
    c.rows = rows;
    c.varying = varying;
    c.start = expression->starts ? expression->starts : local;
    // A straight program leaves one value: the last op's subtree is all of it.
    return _mask_node(&c, (int)expression->count - 1, need);
}

bool worldgen_expr_eval_bool(const wg_expr_t *expression, const wg_cell_vars_t *values)
{
    if (!expression || !values)
        return false;
    return worldgen_expr_eval(expression, values) != 0;
}

bool worldgen_expr_uses(const wg_expr_t *expression, uint32_t index)
{
    if (!expression || index >= WG_VARS_MAX)
        return false;
    // Tells whether the text names the variable, not whether the result depends on it: "depth * 0"
    // uses depth.
    return (expression->mask >> index) & 1;
}

// ------------------------------------------------------------ square bounds

namespace {
// How a stack entry depends on the variable: not at all, as its bare load,
// non-decreasing in its square, as a condition that can only fail as the
// square grows, or some other way.
enum wg_sq_kind_t : uint8_t { SQ_NONE, SQ_LOAD, SQ_RISES, SQ_FALLS, SQ_OTHER };
} // namespace

// Works out the kind of an operation's result from the kinds of its operands. For "x * x + y * y <
// 9", followed for x, the product rises, y * y is independent, the sum rises, and the comparison
// with an independent value falls.
static wg_sq_kind_t _expr_sq_step(const wg_op_t *op, uint32_t index, const wg_sq_kind_t *s)
{
    const int pops = _op_pops(op);
    bool tagged = false;
    for (int m = 0; m < pops; m++)
        tagged = tagged || s[m] != SQ_NONE;
    switch (op->opcode) {
    case WG_OP_CONST: return SQ_NONE;
    case WG_OP_VAR: return op->argument == (int16_t)index ? SQ_LOAD : SQ_NONE;
    case WG_OP_MUL:
        // Requires two bare loads of the variable. x * (x + 1) also grows for large x, but not
        // steadily in the square, so it ends as SQ_OTHER.
        if (s[0] == SQ_LOAD && s[1] == SQ_LOAD)
            return SQ_RISES; // rounding keeps a square at or above 0 * 0
        break;
    case WG_OP_ADD:
        if ((s[0] == SQ_NONE || s[0] == SQ_RISES) && (s[1] == SQ_NONE || s[1] == SQ_RISES))
            return tagged ? SQ_RISES : SQ_NONE;
        break;
    case WG_OP_SUB:
        // A rising value may be on the left only: c - x * x goes down as the square grows, which
        // no kind here describes.
        if ((s[0] == SQ_NONE || s[0] == SQ_RISES) && s[1] == SQ_NONE)
            return s[0];
        break;
    case WG_OP_LT:
    case WG_OP_LE:
        if ((s[0] == SQ_NONE || s[0] == SQ_RISES) && s[1] == SQ_NONE)
            return s[0] == SQ_RISES ? SQ_FALLS : SQ_NONE;
        break;
    case WG_OP_GT:
    case WG_OP_GE:
        // The mirror of the case above: "9 > x * x" states the same as "x * x < 9".
        if (s[0] == SQ_NONE && (s[1] == SQ_NONE || s[1] == SQ_RISES))
            return s[1] == SQ_RISES ? SQ_FALLS : SQ_NONE;
        break;
    case WG_OP_AND:
    case WG_OP_OR:
        // If both sides can only turn false as the square grows, so can their conjunction and
        // their disjunction.
        if ((s[0] == SQ_NONE || s[0] == SQ_FALLS) && (s[1] == SQ_NONE || s[1] == SQ_FALLS))
            return tagged ? SQ_FALLS : SQ_NONE;
        break;
    default: break;
    }
    // A pattern not listed gives up as soon as one operand depends on the variable.
    return tagged ? SQ_OTHER : SQ_NONE;
}

// True means that, with the other variables held, an expression that is false at some value of the
// variable stays false at values of larger magnitude. False only means that this was not shown.
bool worldgen_expr_falls_with_square(const wg_expr_t *expression, uint32_t index)
{
    if (!expression || index >= WG_VARS_MAX || !worldgen_expr_uses(expression, index) || !_expr_straight(expression))
        return false;
    wg_sq_kind_t stack[WG_EXPR_STACK];
    int sp = 0;
    for (uint64_t i = 0; i < expression->count; i++) {
        const wg_op_t *op = &expression->ops[i];
        const int pops = _op_pops(op);
        if (pops > sp || sp - pops >= WG_EXPR_STACK)
            return false;
        const wg_sq_kind_t r = _expr_sq_step(op, index, stack + sp - pops);
        sp = sp - pops + 1;
        stack[sp - 1] = r;
    }
    return sp == 1 && stack[0] == SQ_FALLS;
}

// ----------------------------------------------------------- variable bounds

namespace {
// ABS_RANGE marks a condition that can hold only while the variable lies in lo..hi; it does not
// say the condition holds throughout. ABS_OPEN means nothing is known, ABS_CONST is a literal and
// ABS_VAR the bare variable.
enum wg_abs_kind_t : uint8_t { ABS_OPEN, ABS_CONST, ABS_VAR, ABS_RANGE };
struct wg_abs_t {
    wg_abs_kind_t kind;
    double lo, hi; // the constant in lo for ABS_CONST
};
} // namespace

// Interval of the variable for "a op b" where one side is the variable and the
// other a constant; ABS_OPEN otherwise.
static wg_abs_t _bounds_compare(uint8_t opcode, wg_abs_t a, wg_abs_t b)
{
    wg_abs_t open = {ABS_OPEN, 0, 0};
    // The comparison must be directly between the variable and a literal. "depth < surface + 2"
    // gives no bound, as its right side is open.
    bool var_left = a.kind == ABS_VAR && b.kind == ABS_CONST;
    bool var_right = a.kind == ABS_CONST && b.kind == ABS_VAR;
    if (!var_left && !var_right)
        return open;
    double c = var_left ? b.lo : a.lo;
    bool below; // the variable lies at or below c
    switch (opcode) {
    case WG_OP_LT:
    case WG_OP_LE:
        below = var_left;
        break;
    case WG_OP_GT:
    case WG_OP_GE:
        // With the constant on the left the direction turns round: "4 > depth" puts depth at or
        // below 4.
        below = !var_left;
        break;
    case WG_OP_EQ:
        return {ABS_RANGE, c, c};
    default:
        return open;
    }
    // Strict and non-strict comparisons give the same closed range. Including the end point makes
    // the range slightly too large, never too small.
    return below ? wg_abs_t{ABS_RANGE, -WG_UNBOUNDED, c} : wg_abs_t{ABS_RANGE, c, WG_UNBOUNDED};
}

// Finds a range outside which the expression is certainly false, so a caller can skip those
// values. "depth >= 0 && depth < 4" gives 0 and 4. Inside the range it must still be evaluated.
// Contradictory conditions can give lo above hi: "depth > 5 && depth < 2" gives 5 and 2. Both
// outputs are optional.
void worldgen_expr_var_bounds(const wg_expr_t *expression, uint32_t index, double *lo, double *hi)
{
    double out_lo = -WG_UNBOUNDED, out_hi = WG_UNBOUNDED;
    if (expression && index < WG_VARS_MAX && worldgen_expr_uses(expression, index) && expression->count) {
        wg_abs_t stack[WG_EXPR_STACK];
        int sp = 0;
        bool ok = true;
        for (uint64_t i = 0; i < expression->count && ok; i++) {
            const wg_op_t *op = &expression->ops[i];
            int pops = _op_pops(op);
            if (pops > sp || sp - pops >= WG_EXPR_STACK) {
                ok = false;
                break;
            }
            wg_abs_t *s = stack + sp - pops;
            wg_abs_t r = {ABS_OPEN, 0, 0};
            switch (op->opcode) {
            case WG_OP_CONST: r = {ABS_CONST, op->constant, op->constant}; break;
            case WG_OP_VAR:
                if (op->argument == (int16_t)index)
                    r.kind = ABS_VAR;
                break;
            case WG_OP_LT:
            case WG_OP_LE:
            case WG_OP_GT:
            case WG_OP_GE:
            case WG_OP_EQ:
                r = _bounds_compare(op->opcode, s[0], s[1]);
                break;
            // Both sides must hold, so the ranges intersect, and a range on one side alone is
            // still a valid limit for the whole.
            case WG_OP_AND:
                if (s[0].kind == ABS_RANGE && s[1].kind == ABS_RANGE)
                    r = {ABS_RANGE, s[0].lo > s[1].lo ? s[0].lo : s[1].lo, s[0].hi < s[1].hi ? s[0].hi : s[1].hi};
                else if (s[0].kind == ABS_RANGE)
                    r = s[0];
                else if (s[1].kind == ABS_RANGE)
                    r = s[1];
                break;
            // Either side may hold, so a range is known only if both have one, and the result
            // spans both: "depth == 1 || depth == 5" gives 1 to 5, gap included.
            case WG_OP_OR:
                if (s[0].kind == ABS_RANGE && s[1].kind == ABS_RANGE)
                    r = {ABS_RANGE, s[0].lo < s[1].lo ? s[0].lo : s[1].lo, s[0].hi > s[1].hi ? s[0].hi : s[1].hi};
                break;
            // Arithmetic is not folded. Even "-5" is a constant followed by NEG, so "depth > -5"
            // leaves the variable unbounded.
            default:
                break;
            }
            s[0] = r;
            sp = sp - pops + 1;
        }
        if (ok && sp == 1 && stack[0].kind == ABS_RANGE) {
            out_lo = stack[0].lo;
            out_hi = stack[0].hi;
        }
    }
    if (lo)
        *lo = out_lo;
    if (hi)
        *hi = out_hi;
}

// ---------------------------------------------------------------- intervals

namespace {
// A closed interval that the value is known to lie in. Too wide merely loses precision; too narrow
// would let a caller skip cells that matter.
struct wg_span_t {
    double lo, hi;
};
} // namespace

static const wg_span_t k_span_any = {-HUGE_VAL, HUGE_VAL};
static const wg_span_t k_span_bool = {0, 1};

static double _span_mag(wg_span_t a) { return std::fmax(std::fabs(a.lo), std::fabs(a.hi)); }

// Widened by far more than the rounding of the few operations one step takes,
// relative to the largest magnitude involved; anything not finite is unknown.
static wg_span_t _span_widen(wg_span_t r, double magnitude)
{
    // The test is written as !(lo <= hi) so that a NaN end fails it too.
    if (!std::isfinite(r.lo) || !std::isfinite(r.hi) || !(r.lo <= r.hi) || !std::isfinite(magnitude))
        return k_span_any;
    // For the span 0 to 100 with magnitude 100 each end moves out by 1e-9 * 101, about 1e-7. The 1
    // keeps some margin near zero.
    double eps = 1e-9 * (1 + std::fmax(magnitude, _span_mag(r)));
    return {r.lo - eps, r.hi + eps};
}

static wg_span_t _span_mul(wg_span_t a, wg_span_t b)
{
    // A product's extremes lie at the corners: [-2, 3] times [4, 5] has corners -8, -10, 12 and
    // 15, giving [-10, 15]. An infinite operand makes the magnitude infinite, so _span_widen
    // answers unknown whatever the corners came to.
    double p[4] = {a.lo * b.lo, a.lo * b.hi, a.hi * b.lo, a.hi * b.hi};
    wg_span_t r = {p[0], p[0]};
    for (double v : p) {
        r.lo = std::fmin(r.lo, v);
        r.hi = std::fmax(r.hi, v);
    }
    return _span_widen(r, std::fmax(_span_mag(a), _span_mag(b)));
}

// Certainly zero and certainly non-zero. Both are false for a span that merely contains zero,
// which leaves a condition undecided.
static bool _span_zero(wg_span_t a) { return a.lo == 0 && a.hi == 0; }
static bool _span_nonzero(wg_span_t a) { return a.lo > 0 || a.hi < 0; }

static wg_span_t _span_truth(bool certainly_true, bool certainly_false)
{
    return certainly_true ? wg_span_t{1, 1} : certainly_false ? wg_span_t{0, 0} : k_span_bool;
}

static double _smoothstep_of(double f) { return f * f * (3 - 2 * f); }

// smoothstep(e0, e1, x) with constant edges is monotone in x; otherwise it is
// only known to lie in [0, 1].
static wg_span_t _span_smoothstep(wg_span_t e0, wg_span_t e1, wg_span_t x)
{
    if (e0.lo != e0.hi || e1.lo != e1.hi || e0.lo == e1.lo || !std::isfinite(x.lo) || !std::isfinite(x.hi))
        return k_span_bool;
    auto f = [&](double v) {
        double t = (v - e0.lo) / (e1.lo - e0.lo);
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
        return _smoothstep_of(t);
    };
    // Descending edges make the curve fall, so the two end results are sorted rather than taken in
    // order.
    double a = f(x.lo), b = f(x.hi);
    wg_span_t r = _span_widen({std::fmin(a, b), std::fmax(a, b)}, 1);
    // Widening can step just past 0 or 1, so the ends are pulled back to the known range.
    return {std::fmax(r.lo, 0.0), std::fmin(r.hi, 1.0)};
}

// A spline's value is a knot's y or lies between two neighbouring knots' y;
// with constant knots in order only those the x range reaches count.
static wg_span_t _span_spline(const wg_span_t *args, int count)
{
    int n = (count - 1) / 2;
    const wg_span_t *k = args + 1;
    bool constant = std::isfinite(args[0].lo) && std::isfinite(args[0].hi);
    // Even positions are knot x values and must not decrease; j - 2 is the previous knot's x. Odd
    // positions, the y values, only have to be finite constants.
    for (int j = 0; j < 2 * n && constant; j++)
        constant = k[j].lo == k[j].hi && std::isfinite(k[j].lo) && (j < 2 || (j & 1) || k[j].lo >= k[j - 2].lo);
    wg_span_t r = {HUGE_VAL, -HUGE_VAL};
    if (!constant) {
        // Without fixed knots the segment is unknown, so the span covers the y values of all
        // knots.
        for (int j = 0; j < n; j++) {
            r.lo = std::fmin(r.lo, k[2 * j + 1].lo);
            r.hi = std::fmax(r.hi, k[2 * j + 1].hi);
        }
        return _span_widen(r, 1);
    }
    double pair[2][2 * 16 + 1];
    // Evaluates the spline itself at both ends of the x range.
    for (int e = 0; e < 2; e++) {
        pair[e][0] = e ? args[0].hi : args[0].lo;
        for (int j = 0; j < 2 * n; j++)
            pair[e][1 + j] = k[j].lo;
        double v = _spline(pair[e], count);
        r.lo = std::fmin(r.lo, v);
        r.hi = std::fmax(r.hi, v);
    }
    // Knots strictly inside the range can be peaks or dips that the ends miss. With knots (0, 0),
    // (5, 10), (10, 0) and x in [2, 8] both ends give 4, and the middle knot raises the span to
    // [4, 10].
    for (int j = 0; j < n; j++)
        if (k[2 * j].lo > args[0].lo && k[2 * j].lo < args[0].hi) {
            r.lo = std::fmin(r.lo, k[2 * j + 1].lo);
            r.hi = std::fmax(r.hi, k[2 * j + 1].lo);
        }
    double magnitude = _span_mag(args[0]);
    for (int j = 0; j < 2 * n; j++)
        magnitude = std::fmax(magnitude, std::fabs(k[j].lo));
    return _span_widen(r, magnitude);
}

static wg_span_t _span_binary(uint8_t opcode, wg_span_t a, wg_span_t b)
{
    const double magnitude = std::fmax(_span_mag(a), _span_mag(b));
    switch (opcode) {
    case WG_OP_ADD: return _span_widen({a.lo + b.lo, a.hi + b.hi}, magnitude);
    case WG_OP_SUB: return _span_widen({a.lo - b.hi, a.hi - b.lo}, magnitude);
    case WG_OP_MUL: return _span_mul(a, b);
    case WG_OP_DIV:
        // A divisor that may be zero leaves the quotient unknown, since values near zero make it
        // arbitrarily large.
        if (!(b.lo > 0 || b.hi < 0))
            return k_span_any;
        // Multiplies by the reciprocal, whose ends swap: a divisor in [2, 4] becomes [0.25, 0.5].
        return _span_mul(a, _span_widen({1 / b.hi, 1 / b.lo}, 1 / std::fmin(std::fabs(b.lo), std::fabs(b.hi))));
    // Certain only when the spans do not overlap: [1, 2] < [3, 4] is true, [3, 4] < [1, 2] is
    // false, and [1, 3] < [2, 4] stays [0, 1].
    case WG_OP_LT: return _span_truth(a.hi < b.lo, a.lo >= b.hi);
    case WG_OP_LE: return _span_truth(a.hi <= b.lo, a.lo > b.hi);
    case WG_OP_GT: return _span_truth(a.lo > b.hi, a.hi <= b.lo);
    case WG_OP_GE: return _span_truth(a.lo >= b.hi, a.hi < b.lo);
    // Equality is certain only for two identical single values; sharing a range is not enough.
    case WG_OP_EQ: return _span_truth(a.lo == a.hi && b.lo == b.hi && a.lo == b.lo, a.hi < b.lo || b.hi < a.lo);
    case WG_OP_NE: return _span_truth(a.hi < b.lo || b.hi < a.lo, a.lo == a.hi && b.lo == b.hi && a.lo == b.lo);
    case WG_OP_AND: return _span_truth(_span_nonzero(a) && _span_nonzero(b), _span_zero(a) || _span_zero(b));
    case WG_OP_OR: return _span_truth(_span_nonzero(a) || _span_nonzero(b), _span_zero(a) && _span_zero(b));
    // Min and max return one of their operands unchanged, so no rounding margin is added.
    case WG_OP_MIN: return {std::fmin(a.lo, b.lo), std::fmin(a.hi, b.hi)};
    case WG_OP_MAX: return {std::fmax(a.lo, b.lo), std::fmax(a.hi, b.hi)};
    default: return k_span_any;
    }
}

bool worldgen_expr_interval(const wg_expr_t *expression, const double *lo, const double *hi, double *out_lo,
                            double *out_hi)
{
    *out_lo = -HUGE_VAL;
    *out_hi = HUGE_VAL;
    // A program that stops early answers 0 for the whole expression, which this walk does not
    // model, so only straight programs are analysed. lo and hi are indexed by variable, and the
    // outputs already hold the unlimited range on failure.
    if (!expression || !lo || !hi || !_expr_straight(expression))
        return false;
    wg_span_t stack[WG_EXPR_STACK];
    int sp = 0;
    for (uint64_t i = 0; i < expression->count; i++) {
        const wg_op_t *op = &expression->ops[i];
        const int pops = _op_pops(op);
        if (pops > sp || sp - pops >= WG_EXPR_STACK)
            return false;
        wg_span_t *s = stack + sp - pops;
        wg_span_t r = k_span_any;
        switch (op->opcode) {
        case WG_OP_CONST: r = {op->constant, op->constant}; break;
        case WG_OP_VAR:
            if (op->argument >= 0 && op->argument < WG_VARS_MAX)
                r = {lo[op->argument], hi[op->argument]};
            else
                r = {0, 0};
            // Ends that are reversed or NaN are treated as knowing nothing about the variable.
            if (!(r.lo <= r.hi))
                r = k_span_any;
            break;
        case WG_OP_NEG: r = {-s[0].hi, -s[0].lo}; break;
        case WG_OP_NOT: r = _span_truth(_span_zero(s[0]), _span_nonzero(s[0])); break;
        // A span across zero has its minimum at 0: [-3, 2] becomes [0, 3].
        case WG_OP_ABS:
            if (s[0].lo >= 0)
                r = s[0];
            else if (s[0].hi <= 0)
                r = {-s[0].hi, -s[0].lo};
            else
                r = {0, std::fmax(-s[0].lo, s[0].hi)};
            break;
        case WG_OP_FLOOR: r = {std::floor(s[0].lo), std::floor(s[0].hi)}; break;
        case WG_OP_CLAMP:
            // The result is always one of the three; with lo certainly below
            // hi it is monotone in each.
            if (s[1].hi <= s[2].lo)
                r = {std::fmin(std::fmax(s[0].lo, s[1].lo), s[2].lo), std::fmin(std::fmax(s[0].hi, s[1].hi), s[2].hi)};
            else
                r = {std::fmin(s[0].lo, std::fmin(s[1].lo, s[2].lo)), std::fmax(s[0].hi, std::fmax(s[1].hi, s[2].hi))};
            break;
        case WG_OP_LERP:
            // The first operand enters twice and is treated as independent each time, so the span
            // can be wider than the true one: a in [0, 1], b = 1 and weight 1 give about [0, 2]
            // although the value is 1.
            r = _span_binary(WG_OP_ADD, s[0], _span_mul(_span_binary(WG_OP_SUB, s[1], s[0]), s[2]));
            break;
        case WG_OP_SMOOTHSTEP: r = _span_smoothstep(s[0], s[1], s[2]); break;
        case WG_OP_SPLINE: r = _span_spline(s, op->argument); break;
        default: r = _span_binary(op->opcode, s[0], s[1]); break;
        }
        // Catches reversed or NaN ends from the steps that do not go through _span_widen.
        if (!(r.lo <= r.hi) || std::isnan(r.lo) || std::isnan(r.hi))
            r = k_span_any;
        s[0] = r;
        sp = sp - pops + 1;
    }
    // Only an empty program gets here without a value.
    if (sp < 1)
        return false;
    *out_lo = stack[sp - 1].lo;
    *out_hi = stack[sp - 1].hi;
    return true;
}
