// Worldgen expressions: compiling, evaluating, variable tables and the interval
// analysis that strata use to skip cells.
#include "world/worldgen_expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>

#include "tests/support/log_capture.h"

namespace {

// unique_ptr does not call its deleter for a null pointer, so a failed compile can be held and
// dropped like any other result.
struct expr_deleter_t {
    void operator()(wg_expr_t *e) const { worldgen_expr_destroy(e); }
};
struct vars_deleter_t {
    void operator()(wg_vars_t *t) const { worldgen_vars_destroy(t); }
};
typedef std::unique_ptr<wg_expr_t, expr_deleter_t> expr_ptr_t;
typedef std::unique_ptr<wg_vars_t, vars_deleter_t> vars_ptr_t;

// Without a table only the built-in names resolve; a custom name then makes the compile fail and
// the result is null.
expr_ptr_t compile(const std::string &text, const wg_vars_t *table = nullptr)
{
    return expr_ptr_t(worldgen_expr_compile(text.c_str(), table));
}

// The variables other than index are 0, so an expression that reads one by mistake gives a visibly
// different result.
wg_cell_vars_t cell_with(uint32_t index, double value)
{
    wg_cell_vars_t v = {};
    v.values[index] = value;
    return v;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The variables that vary by lane in the lane tests; the rest read lane 0.
const uint64_t k_varying = (1ull << WG_VAR_DEPTH) | (1ull << WG_VAR_CURRENT_Y) | (1ull << WG_VAR_TUNNELS) |
                           (1ull << WG_VAR_TUNNELS2) | (1ull << WG_VAR_CAVERNS) | (1ull << WG_VAR_RIVER);

// Fills the pointer table that the lane functions take. The pointers refer into the caller's rows,
// so values changed there later are seen through them.
void rows_point(double (*rows)[64], const double *pointers[WG_VARS_MAX])
{
    for (int i = 0; i < WG_VARS_MAX; i++)
        pointers[i] = rows[i];
}

struct eval_case_t {
    const char *text;
    double depth; // value of the variable "depth"
    double expected;
};

// GoogleTest finds PrintTo by its name and parameter type and uses it for the parameter in
// messages; without it the struct would be printed as raw bytes.
void PrintTo(const eval_case_t &c, std::ostream *os) { *os << c.text << " @ " << c.depth; }

class ExprEval : public ::testing::TestWithParam<eval_case_t> {};

TEST_P(ExprEval, GivesExpectedValue)
{
    const eval_case_t &c = GetParam();
    expr_ptr_t e = compile(c.text);
    ASSERT_NE(e, nullptr) << c.text;
    wg_cell_vars_t v = cell_with(WG_VAR_DEPTH, c.depth);
    double got = worldgen_expr_eval(e.get(), &v);
    // NaN is not equal to itself, so EXPECT_DOUBLE_EQ could not confirm an expected NaN.
    if (std::isnan(c.expected))
        EXPECT_TRUE(std::isnan(got)) << c.text;
    else
        EXPECT_DOUBLE_EQ(got, c.expected) << c.text << " at depth " << c.depth;
}

// Some results worth tracing: "2 < 3 == 1" groups as (2 < 3) == 1, and division by zero gives 0
// rather than infinity. NaN counts as true, so "!depth" is 0. With equal edges smoothstep is a
// hard step, 0 at 2.9 and 1 at 3. A spline holds its end values outside its knots. Two knots at x
// = 4 make a jump: at 4 the first one wins with 8, and at 7 the curve runs from the second, 20 +
// (7 - 4) / 6 * 10 = 25.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExprEval,
    ::testing::Values(
        // precedence and associativity
        eval_case_t{"-2 * 3", 0, -6}, eval_case_t{"1 + 2 * 3", 0, 7}, eval_case_t{"(1 + 2) * 3", 0, 9},
        eval_case_t{"10 - 4 - 3", 0, 3}, eval_case_t{"16 / 4 / 2", 0, 2}, eval_case_t{"2 < 3 == 1", 0, 1},
        eval_case_t{"1 || 0 && 0", 0, 1}, eval_case_t{"+ + 4", 0, 4}, eval_case_t{"- -4", 0, 4},
        eval_case_t{" \t1\n+\r2 ", 0, 3}, eval_case_t{".5 + 1.5e1", 0, 15.5}, eval_case_t{"2E-1", 0, 0.2},
        // operators
        eval_case_t{"depth / 0", 7, 0}, eval_case_t{"!(depth > 3)", 5, 0}, eval_case_t{"!0", 0, 1},
        eval_case_t{"depth <= 5", 5, 1}, eval_case_t{"depth < 5", 5, 0}, eval_case_t{"depth >= 5", 5, 1},
        eval_case_t{"depth != 5", 5, 0}, eval_case_t{"depth && 0", 3, 0}, eval_case_t{"0 || depth", 3, 1},
        // NaN follows the stated rules
        eval_case_t{"!depth", kNaN, 0}, eval_case_t{"depth == depth", kNaN, 0},
        eval_case_t{"depth != depth", kNaN, 1}, eval_case_t{"depth && 1", kNaN, 1},
        // functions
        eval_case_t{"min(depth, 2)", 5, 2}, eval_case_t{"max(depth, 2)", 5, 5},
        eval_case_t{"clamp(depth, 0, 4)", 5, 4}, eval_case_t{"clamp(depth, 0, 4)", -1, 0},
        eval_case_t{"clamp(depth, 0, 4)", 2.5, 2.5}, eval_case_t{"abs(depth)", -3, 3},
        eval_case_t{"floor(depth)", -2.5, -3}, eval_case_t{"floor(depth)", 1e19, 1e19},
        eval_case_t{"lerp(2, 4, depth)", 0.25, 2.5}, eval_case_t{"smoothstep(0, 10, depth)", 5, 0.5},
        eval_case_t{"smoothstep(0, 10, depth)", 12, 1}, eval_case_t{"smoothstep(3, 3, depth)", 3, 1},
        eval_case_t{"smoothstep(3, 3, depth)", 2.9, 0},
        // splines
        eval_case_t{"spline(depth, 0, 0, 10, 1)", 5, 0.5}, eval_case_t{"spline(depth, 0, 0, 10, 1)", -3, 0},
        eval_case_t{"spline(depth, 0, 0, 10, 1)", 12, 1}, eval_case_t{"spline(depth, 0, 0, 10, 1)", kNaN, 0},
        eval_case_t{"spline(depth, 0, 0, 4, 8, 4, 20, 10, 30)", 4, 8},
        eval_case_t{"spline(depth, 0, 0, 4, 8, 4, 20, 10, 30)", 7, 25},
        eval_case_t{"spline(depth, 0, 0, 2, 4, 6, 0)", 1, 2}));

TEST(Expr, CompilesToPostfixWithoutFolding)
{
    // The sign is an operation of its own that follows its operand: push 2, negate, push 3,
    // multiply. Four operations remain because nothing is computed at compile time.
    expr_ptr_t e = compile("-2 * 3");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->count, 4u);
    EXPECT_EQ(e->ops[0].opcode, WG_OP_CONST);
    EXPECT_EQ(e->ops[0].constant, 2);
    EXPECT_EQ(e->ops[1].opcode, WG_OP_NEG);
    EXPECT_EQ(e->ops[2].opcode, WG_OP_CONST);
    EXPECT_EQ(e->ops[2].constant, 3);
    EXPECT_EQ(e->ops[3].opcode, WG_OP_MUL);

    expr_ptr_t s = compile("spline(depth, 0, 0, 10, 1)");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ops[s->count - 1].opcode, WG_OP_SPLINE);
    // The operation records how many values it takes from the stack: the input and two x, y pairs
    // make 5.
    EXPECT_EQ(s->ops[s->count - 1].argument, 5);
    EXPECT_EQ(s->ops[0].opcode, WG_OP_VAR);
    EXPECT_EQ(s->ops[0].argument, WG_VAR_DEPTH);
}

TEST(Expr, LongProgramsGrowTheirOperationArray)
{
    std::string text = "0";
    for (int i = 1; i <= 100; i++)
        text += " + " + std::to_string(i);
    expr_ptr_t e = compile(text);
    ASSERT_NE(e, nullptr);
    // 101 constants and 100 additions. Addition groups to the left, so the stack stays two values
    // deep however long the program grows.
    EXPECT_EQ(e->count, 201u);
    wg_cell_vars_t v = {};
    EXPECT_EQ(worldgen_expr_eval(e.get(), &v), 5050);
}

TEST(Expr, MaskRecordsReadVariables)
{
    expr_ptr_t e = compile("depth > 3 && temperature > 280 || river");
    ASSERT_NE(e, nullptr);
    // The mask covers both sides of && and ||, whichever of them an evaluation would end up
    // needing.
    EXPECT_EQ(e->mask, (1ull << WG_VAR_DEPTH) | (1ull << WG_VAR_TEMPERATURE) | (1ull << WG_VAR_RIVER));
    EXPECT_TRUE(worldgen_expr_uses(e.get(), WG_VAR_RIVER));
    EXPECT_FALSE(worldgen_expr_uses(e.get(), WG_VAR_SURFACE));
    // Index 40 lies past the 32 variables a table can hold, and the answer is false, as it is for
    // a null expression.
    EXPECT_FALSE(worldgen_expr_uses(e.get(), 40));
    EXPECT_FALSE(worldgen_expr_uses(nullptr, WG_VAR_DEPTH));
}

TEST(Expr, CustomNamesResolveThroughTheTable)
{
    vars_ptr_t table(worldgen_vars_create());
    ASSERT_NE(table, nullptr);
    int index = worldgen_vars_add(table.get(), "ridges");
    // The built-ins take 0 to 16, so the first added name gets 17.
    ASSERT_EQ(index, 17);
    std::string log = log_during([&] { EXPECT_EQ(compile("ridges * 2"), nullptr); }); // unknown without the table
    EXPECT_EQ(count_of(log, "near 'ridges * 2'"), 1u);
    expr_ptr_t e = compile("ridges * 2", table.get());
    ASSERT_NE(e, nullptr);
    wg_cell_vars_t v = cell_with(17, 4);
    EXPECT_EQ(worldgen_expr_eval(e.get(), &v), 8);
    EXPECT_TRUE(worldgen_expr_uses(e.get(), 17));
}

// "Non-zero" is the test for true, and NaN passes it. A missing expression or missing variables
// count as false, and the plain evaluation of a null expression gives 0.
TEST(Expr, EvalBoolCountsNaNAsTrue)
{
    expr_ptr_t e = compile("depth");
    ASSERT_NE(e, nullptr);
    wg_cell_vars_t v = cell_with(WG_VAR_DEPTH, kNaN);
    EXPECT_TRUE(worldgen_expr_eval_bool(e.get(), &v));
    v.values[WG_VAR_DEPTH] = 0;
    EXPECT_FALSE(worldgen_expr_eval_bool(e.get(), &v));
    EXPECT_FALSE(worldgen_expr_eval_bool(nullptr, &v));
    EXPECT_FALSE(worldgen_expr_eval_bool(e.get(), nullptr));
    EXPECT_EQ(worldgen_expr_eval(nullptr, &v), 0);
}

// "1 + (1 + (... + 1))" keeps one value per level on the stack before adding.
std::string nested_sum(int ones)
{
    std::string text;
    // Writes ones - 1 opening groups, matched by as many closing brackets below: nested_sum(3) is
    // "1 + (1 + (1))". The first addition can run only after the innermost 1 is pushed, so the
    // stack holds ones values at its deepest.
    for (int i = 1; i < ones; i++)
        text += "1 + (";
    text += "1";
    text += std::string((size_t)ones - 1, ')');
    return text;
}

// The limit applies when a program runs, not when it is compiled: 65 levels still compile, but
// evaluating them gives 0 instead of 65.
TEST(Expr, StackDepthIsSixtyFour)
{
    expr_ptr_t fits = compile(nested_sum(64));
    ASSERT_NE(fits, nullptr);
    wg_cell_vars_t v = {};
    EXPECT_EQ(worldgen_expr_eval(fits.get(), &v), 64);
    expr_ptr_t over = compile(nested_sum(65));
    ASSERT_NE(over, nullptr);
    EXPECT_EQ(worldgen_expr_eval(over.get(), &v), 0);
}

// Many cells in one pass give each cell's single answer, bit for bit, over
// varying and fixed variables, NaN and infinities, every operation, partial
// blocks and programs that stop early.
TEST(Expr, LanesMatchSingleEvaluation)
{
    // The last two programs sit exactly at the stack limit and one past it, so the lane version
    // must also stop with 0 where the single one does.
    const std::string texts[] = {
        "depth > 8 && (tunnels * tunnels + tunnels2 * tunnels2 < 0.006 || caverns > 0.62)",
        "current_y <= sea_level || (river > 0.25 && current_y < river_level)",
        "sea_level + spline(continentalness, -1, -32, -0.45, -14, 0, 4, 1, 26) + base * (3 + 5 * "
        "smoothstep(-0.5, 0.5, erosion)) - river * 7",
        "clamp(depth / tunnels, -3, 3) + lerp(base, caverns, 0.25) - abs(-tunnels) * floor(current_y / 7)",
        "!(depth == 0) + (depth != caverns) + min(base, depth) - max(-base, caverns) + -current_y",
        "smoothstep(1, 1, depth) + depth / 0",
        nested_sum(64),
        nested_sum(65),
    };
    // One lane, one below, at and one above 16, and the full 64 that the rows hold.
    const uint32_t counts[] = {1, 15, 16, 17, 64};
    const double specials[] = {0, -0.0, 1, -1, 1e300, -1e300, kNaN, std::numeric_limits<double>::infinity()};
    double rows[WG_VARS_MAX][64];
    // Lanes 3, 14, 25 and so on get special values, shifted by the variable's index so that the
    // operands of one expression differ. Lane 0 is not among them, which keeps the fixed variables
    // finite.
    for (int i = 0; i < WG_VARS_MAX; i++)
        for (int j = 0; j < 64; j++)
            rows[i][j] = (j % 11 == 3) ? specials[(i + j) % 8] : std::sin(i * 7.1 + j * 0.37) * (i + 1) * 9;
    const uint64_t varying = k_varying;
    const double *pointers[WG_VARS_MAX];
    rows_point(rows, pointers);
    for (const std::string &text : texts) {
        expr_ptr_t e = compile(text);
        ASSERT_NE(e, nullptr) << text;
        for (uint32_t n : counts) {
            double out[64];
            // Bits set in varying make a variable read its own value in each lane; the others read
            // lane 0 for the whole pass.
            worldgen_expr_eval_lanes(e.get(), pointers, varying, n, out);
            for (uint32_t j = 0; j < n; j++) {
                wg_cell_vars_t v = {};
                // Rebuilds by hand the cell that lane j stands for, with the same choice between
                // lane j and lane 0.
                for (int i = 0; i < WG_VARS_MAX; i++)
                    v.values[i] = rows[i][((varying >> i) & 1) ? j : 0];
                const double single = worldgen_expr_eval(e.get(), &v);
                // Bytes are compared because == would reject two equal NaNs and accept 0 for -0.0.
                EXPECT_EQ(std::memcmp(&single, &out[j], sizeof single), 0)
                    << text << " lane " << j << " of " << n << ": " << single << " vs " << out[j];
            }
        }
    }
}

// The lanes a condition holds at, asked as a mask over chosen lanes, are
// exactly the lanes where the single evaluation is non-zero: && and || that
// ask their right side at fewer lanes, comparisons whose sides are fixed,
// varying or computed, NaN, sparse and narrow sets of lanes, and programs
// the mask leaves to the lane evaluator.
TEST(Expr, MaskMatchesSingleEvaluation)
{
    // The list mixes conditions that short-circuit with plain values: "7" holds in every lane,
    // "caverns" holds wherever it is not 0, NaN included, and the last one overflows the stack and
    // holds nowhere.
    const std::string texts[] = {
        "depth > 8 && (tunnels * tunnels + tunnels2 * tunnels2 < 0.006 || caverns > 0.62)",
        "current_y <= sea_level || (river > 0.25 && current_y < river_level)",
        "depth > 0 && current_y < sea_level + 2",
        "depth > 0 && depth <= 1",
        "depth >= 5 || caverns <= 0.62 || tunnels < 0.25",
        "river >= 0.25 && river_level == 62 || depth > 8.5 && current_y >= 63.5",
        "!(depth >= 5) || !(caverns != caverns)",
        "depth == caverns || base == 3 || tunnels != 0",
        "(depth > 1) == (base < 2) && sea_level + base >= current_y",
        "tunnels && !caverns || river",
        "depth * 2 - current_y",
        "base < 1 && sea_level > 2",
        "caverns",
        "7",
        nested_sum(64) + " > 3 && depth < 9",
        nested_sum(65),
    };
    // In order: all lanes, the first, the last, both ends, four neighbours, every second lane, a
    // run from 40 to 55, lanes 32 and 63, and none. The empty set must give 0.
    const uint64_t needs[] = {~0ull, 1ull, 1ull << 63, (1ull << 63) | 1, 0xf0ull, 0x5555555555555555ull,
                              0x00ffff0000000000ull, 0x8000000100000000ull, 0};
    // Values on and beside the conditions' constants, so every comparison
    // meets equal sides as well as NaN and infinities.
    const double pool[] = {0, -0.0, 0.006, 0.25, 0.62, 1, 1.5, 2, 3, 4.75, 5, 8, 8.5, 62, 63.5,
                           -1, -5, kNaN, std::numeric_limits<double>::infinity(), -1e300};
    const int pool_size = (int)(sizeof pool / sizeof pool[0]);
    double rows[WG_VARS_MAX][64];
    // The j / 5 term keeps the 20 pool entries from repeating every 20 lanes. For variable 0, lane
    // 0 takes entry 0, while lane 20 takes (60 + 4) % 20 = 4.
    for (int i = 0; i < WG_VARS_MAX; i++)
        for (int j = 0; j < 64; j++)
            rows[i][j] = pool[(i * 7 + j * 3 + j / 5) % pool_size];
    // Runs from 30 to 93. With sea_level 62 the bound is 64, so "current_y < sea_level + 2" holds
    // up to lane 33 and fails from lane 34 on.
    for (int j = 0; j < 64; j++)
        rows[WG_VAR_CURRENT_Y][j] = 30 + j; // crosses sea_level + 2
    // These two are not in the varying mask, so lane 0 is the value that all lanes read; it is set
    // after the fill so that the pool does not decide it.
    rows[WG_VAR_SEA_LEVEL][0] = 62;
    rows[WG_VAR_BASE][0] = 1.5;
    const uint64_t varying = k_varying;
    const double *pointers[WG_VARS_MAX];
    rows_point(rows, pointers);
    for (const std::string &text : texts) {
        expr_ptr_t e = compile(text);
        ASSERT_NE(e, nullptr) << text;
        uint64_t single = 0;
        for (int j = 0; j < 64; j++) {
            wg_cell_vars_t v = {};
            for (int i = 0; i < WG_VARS_MAX; i++)
                v.values[i] = rows[i][((varying >> i) & 1) ? j : 0];
            // The comparison is widened before the shift because j reaches 63. NaN != 0 is true,
            // which agrees with how conditions count NaN.
            single |= (uint64_t)(worldgen_expr_eval(e.get(), &v) != 0) << j;
        }
        // Comparing with single & need also catches a bit reported for a lane that was not asked
        // for.
        for (uint64_t need : needs)
            EXPECT_EQ(worldgen_expr_eval_mask(e.get(), pointers, varying, need), single & need)
                << text << " over lanes " << std::hex << need;
    }
}

struct bad_case_t {
    const char *text;
    const char *near; // the rest of the text the message quotes
};

void PrintTo(const bad_case_t &c, std::ostream *os) { *os << c.text; }

class ExprBad : public ::testing::TestWithParam<bad_case_t> {};

TEST_P(ExprBad, FailsWithOneMessageNearTheFault)
{
    const bad_case_t &c = GetParam();
    expr_ptr_t e;
    std::string log = log_during([&] { e = compile(c.text); });
    EXPECT_EQ(e, nullptr) << c.text;
    std::string expected = std::string("Bad worldgen expression near '") + c.near + "' in \"" + c.text + "\"";
    EXPECT_EQ(count_of(log, expected), 1u) << log;
    // Checks the total as well, so one fault cannot set off further messages with other wording.
    EXPECT_EQ(count_of(log, "Bad worldgen expression"), 1u) << log;
}

// What is quoted depends on the fault. An unexpected token is quoted from where it stands, so "1
// 2" gives "2", and text that ends too early gives an empty quote. An unknown name, a wrong
// argument count or a malformed number is quoted from its own start. Both splines fail because a
// knot lacks its y: the input plus complete pairs is an odd count, and these have 4 and 6
// arguments. "1e999" is too large for a double. The last number has 64 digits, one more than is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExprBad,
    ::testing::Values(bad_case_t{"depth = 1", "= 1"}, bad_case_t{"depth > 1 &&", ""},
                      bad_case_t{"min(depth)", "min(depth)"}, bad_case_t{"spline(depth, 0, 0, 1)", "spline(depth, 0, 0, 1)"},
                      bad_case_t{"spline(depth, 0, 0, 1, 1, 2)", "spline(depth, 0, 0, 1, 1, 2)"},
                      bad_case_t{"foo + 1", "foo + 1"}, bad_case_t{"sin(depth)", "sin(depth)"},
                      bad_case_t{"depth(1)", "depth(1)"}, bad_case_t{"(depth + 1", ""},
                      bad_case_t{"min(1, 2", ""}, bad_case_t{"1.2.3", "1.2.3"}, bad_case_t{"2e", "2e"},
                      bad_case_t{"1x", "x"}, bad_case_t{"depth # 2", "# 2"}, bad_case_t{"!= 3", "!= 3"},
                      bad_case_t{"1 2", "2"}, bad_case_t{"()", ")"}, bad_case_t{"1e999", "1e999"},
                      bad_case_t{"1234567890123456789012345678901234567890123456789012345678901234",
                                 "1234567890123456789012345678901234567890123456789012345678901234"}));

TEST(Expr, NumberOfSixtyThreeCharactersIsAccepted)
{
    std::string digits(63, '1');
    EXPECT_NE(compile(digits), nullptr);
}

// With 100000 levels a parser that recursed for each one could exhaust the call stack. Brackets
// and signs are tried separately because each can nest without the other.
TEST(Expr, DeepNestingIsRefusedNotRecursedWithout)
{
    std::string deep(100000, '(');
    expr_ptr_t e;
    std::string log = log_during([&] { e = compile(deep + "1" + std::string(100000, ')')); });
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(count_of(log, "Bad worldgen expression"), 1u);
    std::string negations(100000, '-');
    log = log_during([&] { e = compile(negations + "1"); });
    EXPECT_EQ(e, nullptr);
}

// Null and empty text give null without a message, unlike text that breaks off partway, which is
// reported with an empty quote.
TEST(Expr, EmptyTextFailsSilently)
{
    std::string log = log_during([&] {
        EXPECT_EQ(worldgen_expr_compile(nullptr, nullptr), nullptr);
        EXPECT_EQ(worldgen_expr_compile("", nullptr), nullptr);
    });
    EXPECT_EQ(count_of(log, "Bad worldgen expression"), 0u);
}

// lo and hi enclose the values of variable index for which the condition can hold; -1e300 and
// 1e300 mean no bound on that side.
struct bounds_case_t {
    const char *text;
    uint32_t index;
    double lo, hi;
};

void PrintTo(const bounds_case_t &c, std::ostream *os) { *os << c.text << " #" << c.index; }

class ExprBounds : public ::testing::TestWithParam<bounds_case_t> {};

// The interval is necessary, not sufficient: outside it the condition is false, while inside it
// the condition may still fail. Strict comparisons therefore keep their end, and "depth < 8" gives
// 8.
TEST_P(ExprBounds, GivesNecessaryInterval)
{
    const bounds_case_t &c = GetParam();
    expr_ptr_t e = compile(c.text);
    ASSERT_NE(e, nullptr) << c.text;
    double lo = 0, hi = 0;
    worldgen_expr_var_bounds(e.get(), c.index, &lo, &hi);
    EXPECT_EQ(lo, c.lo) << c.text;
    EXPECT_EQ(hi, c.hi) << c.text;
}

// && intersects its sides and || takes the smallest interval around both, so "depth < 0 || depth
// == 5" reaches up to 5 and includes the gap. A contradiction such as "depth > 10 && depth < 2"
// comes back with lo above hi, 10 and 2, and callers must read that as no value at all. Bounds
// come from comparing the bare variable with a bare constant: "depth * 2 > 6" gives none, and
// neither does "depth > -3", where the minus is a separate operation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExprBounds,
    ::testing::Values(bounds_case_t{"depth >= 0 && depth < 8", WG_VAR_DEPTH, 0, 8},
                      bounds_case_t{"depth < 0 || depth > 100", WG_VAR_DEPTH, -1e300, 1e300},
                      bounds_case_t{"depth < 0 || depth == 5", WG_VAR_DEPTH, -1e300, 5},
                      bounds_case_t{"depth > 3 && temperature > 280", WG_VAR_DEPTH, 3, 1e300},
                      bounds_case_t{"depth > 3 && temperature > 280", WG_VAR_TEMPERATURE, 280, 1e300},
                      bounds_case_t{"depth != 3", WG_VAR_DEPTH, -1e300, 1e300},
                      bounds_case_t{"4 > depth", WG_VAR_DEPTH, -1e300, 4},
                      bounds_case_t{"4 <= depth", WG_VAR_DEPTH, 4, 1e300},
                      bounds_case_t{"2 == depth", WG_VAR_DEPTH, 2, 2},
                      bounds_case_t{"depth > 10 && depth < 2", WG_VAR_DEPTH, 10, 2},
                      bounds_case_t{"depth > -3", WG_VAR_DEPTH, -1e300, 1e300},
                      bounds_case_t{"depth * 2 > 6", WG_VAR_DEPTH, -1e300, 1e300},
                      bounds_case_t{"current_y < 0", WG_VAR_DEPTH, -1e300, 1e300},
                      bounds_case_t{"depth > 1", 40, -1e300, 1e300},
                      bounds_case_t{"depth > 1 && depth", WG_VAR_DEPTH, 1, 1e300},
                      bounds_case_t{"depth < 5 && (depth > 1 && current_y > 0)", WG_VAR_DEPTH, 1, 5}));

// Either output may be null. A null expression sets no limit, so its lower bound is -1e300.
TEST(Expr, BoundsOutputsAreOptional)
{
    expr_ptr_t e = compile("depth < 5");
    ASSERT_NE(e, nullptr);
    double hi = 0;
    worldgen_expr_var_bounds(e.get(), WG_VAR_DEPTH, nullptr, &hi);
    EXPECT_EQ(hi, 5);
    double lo = 0;
    worldgen_expr_var_bounds(nullptr, WG_VAR_DEPTH, &lo, nullptr);
    EXPECT_EQ(lo, -1e300);
}

TEST(ExprVars, NewTableHoldsTheBuiltInsInOrder)
{
    vars_ptr_t table(worldgen_vars_create());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(worldgen_vars_count(table.get()), 17u);
    // A null table counts as holding the 17 built-ins, yet looking up a name in it finds nothing,
    // not even "depth".
    EXPECT_EQ(worldgen_vars_count(nullptr), 17u);
    EXPECT_EQ(worldgen_vars_find(table.get(), "current_y"), WG_VAR_CURRENT_Y);
    EXPECT_EQ(worldgen_vars_find(table.get(), "mountains"), WG_VAR_MOUNTAINS);
    EXPECT_EQ(worldgen_vars_find(table.get(), "river_level"), WG_VAR_RIVER_LEVEL);
    // Names are case-sensitive.
    EXPECT_EQ(worldgen_vars_find(table.get(), "River"), -1);
    EXPECT_EQ(worldgen_vars_find(table.get(), nullptr), -1);
    EXPECT_EQ(worldgen_vars_find(nullptr, "depth"), -1);
}

TEST(ExprVars, AddRefusesBadDuplicateAndSurplusNames)
{
    vars_ptr_t table(worldgen_vars_create());
    ASSERT_NE(table, nullptr);
    // Refused in turn for being empty, starting with a digit, holding a hyphen, repeating a
    // built-in, holding a space, and being 32 characters long, one over the limit.
    const char *refused[] = {"", "1x", "a-b", "depth", "with space", "abcdefghijabcdefghijabcdefghijab"};
    for (const char *name : refused)
        EXPECT_EQ(worldgen_vars_add(table.get(), name), -1) << name;
    EXPECT_EQ(worldgen_vars_add(table.get(), nullptr), -1);
    // Still 17 after seven refusals: a refused name does not use up an index.
    EXPECT_EQ(worldgen_vars_add(table.get(), "_x1"), 17);
    EXPECT_EQ(worldgen_vars_add(table.get(), "_x1"), -1);
    EXPECT_EQ(worldgen_vars_add(table.get(), "abcdefghijabcdefghijabcdefghija"), 18); // 31 characters
    // Thirteen more names take indices 19 to 31. With 17 built-ins and the two names above that
    // makes 32, so "sixteenth" is a valid name refused for lack of room.
    for (int i = 2; i < 15; i++)
        EXPECT_EQ(worldgen_vars_add(table.get(), (std::string("c") += std::to_string(i)).c_str()), 17 + i);
    EXPECT_EQ(worldgen_vars_count(table.get()), 32u);
    EXPECT_EQ(worldgen_vars_add(table.get(), "sixteenth"), -1);
}

} // namespace

// Every evaluation over values inside the ranges lands inside the interval,
// for each operation, at the ranges' ends and inside them.
TEST(WorldgenExprInterval, HoldsEveryEvaluationOverTheRanges)
{
    const char *texts[] = {
        "min(sea_level + spline(continentalness, -1, -32, -0.45, -14, -0.18, -2, 0, 4, 0.25, 11, 1, 26) + base * (3 + "
        "5 * smoothstep(-0.5, 0.5, erosion)) + smoothstep(0.1, 0.45, continentalness) * max(mountains, 0) * 56, "
        "lerp(sea_level + base * 3, river_level - 3, river))",
        "depth > 8 && (tunnels * tunnels + tunnels2 * tunnels2 < 0.006 || caverns > 0.62)",
        "current_y <= sea_level || (river > 0.25 && current_y < river_level)",
        "clamp(base * 40, -3, erosion) / (2 + abs(tunnels)) - floor(caverns * 7)",
        "!(depth >= 5) || current_y == 3 || current_y != sea_level",
        "spline(base, 1, 5, -1, 2, 0.5, -3) + smoothstep(erosion, 1, base) + clamp(base, erosion, tunnels)",
    };
    // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    uint64_t rng = 12345;
    auto uniform = [&](double lo, double hi) {
        rng = rng * 6364136223846793005ull + 1442695040888963407ull;
        // The top 53 bits divided by 2^53 give a fraction from 0 up to but not including 1, each
        // step exactly representable in a double.
        return lo + (hi - lo) * (double)(rng >> 11) / 9007199254740992.0;
    };
    for (const char *text : texts) {
        expr_ptr_t e = compile(text);
        ASSERT_NE(e, nullptr) << text;
        for (int round = 0; round < 200; round++) {
            double lo[WG_VARS_MAX], hi[WG_VARS_MAX];
            for (int i = 0; i < WG_VARS_MAX; i++) {
                double a = uniform(-80, 120), b = uniform(-80, 120);
                // Every third round collapses the ranges to single points, where the interval has
                // no width to hide an error in.
                if (round % 3 == 0)
                    a = b; // a single value
                // Brings these variables from -80..120 down to about -0.67..1, so that thresholds
                // such as 0.006, 0.25 and 0.62 fall inside their ranges. The river level and the
                // ambient temperature keep the wide range.
                if (i >= WG_VAR_CONTINENTALNESS && i != WG_VAR_RIVER_LEVEL && i != WG_VAR_AMBIENT_TEMPERATURE) {
                    a /= 120;
                    b /= 120;
                }
                lo[i] = std::min(a, b);
                hi[i] = std::max(a, b);
            }
            double r_lo = 0, r_hi = 0;
            ASSERT_TRUE(worldgen_expr_interval(e.get(), lo, hi, &r_lo, &r_hi)) << text;
            for (int sample = 0; sample < 50; sample++) {
                wg_cell_vars_t v{};
                // Sample 0 takes all the lower ends, sample 1 all the upper ends, and the other 48
                // mix values from inside the ranges.
                for (int i = 0; i < WG_VARS_MAX; i++)
                    v.values[i] = sample == 0 ? lo[i] : sample == 1 ? hi[i] : uniform(lo[i], hi[i]);
                double r = worldgen_expr_eval(e.get(), &v);
                // Written as two comparisons that must hold, so a NaN result fails as well.
                ASSERT_TRUE(r >= r_lo && r <= r_hi) << text << ": " << r << " outside [" << r_lo << ", " << r_hi << "]";
            }
        }
    }
}

TEST(WorldgenExprInterval, DecidesConditionsOnlyWhenCertain)
{
    expr_ptr_t water = compile("current_y <= sea_level || (river > 0.25 && current_y < river_level)");
    double lo[WG_VARS_MAX] = {}, hi[WG_VARS_MAX] = {};
    lo[WG_VAR_SEA_LEVEL] = hi[WG_VAR_SEA_LEVEL] = 62;
    lo[WG_VAR_RIVER] = 0;
    hi[WG_VAR_RIVER] = 1;
    lo[WG_VAR_RIVER_LEVEL] = 0;
    hi[WG_VAR_RIVER_LEVEL] = 80;
    // A condition's interval reads as 0..0 for certainly false, 1..1 for certainly true and 0..1
    // for undecided. From y = 80 up it is false, because the river level reaches at most 80 and
    // the comparison is strict. From 64 to 127 a river could still reach the lower cells. From -64
    // to -1 everything lies under sea level 62. From 0 to 63 the cell at 63 is above the sea and
    // keeps the answer open.
    struct {
        double y_lo, y_hi, want_lo, want_hi;
    } cases[] = {{192, 255, 0, 0}, {80, 143, 0, 0}, {64, 127, 0, 1}, {-64, -1, 1, 1}, {0, 63, 0, 1}};
    for (const auto &c : cases) {
        lo[WG_VAR_CURRENT_Y] = c.y_lo;
        hi[WG_VAR_CURRENT_Y] = c.y_hi;
        double r_lo = -1, r_hi = -1;
        ASSERT_TRUE(worldgen_expr_interval(water.get(), lo, hi, &r_lo, &r_hi));
        EXPECT_EQ(r_lo, c.want_lo) << c.y_lo;
        EXPECT_EQ(r_hi, c.want_hi) << c.y_lo;
    }
    // Unknown inputs and division by a range holding 0 decide nothing.
    expr_ptr_t ratio = compile("base / erosion > 1");
    // The divisor runs from -1 to 1, so the quotient has no useful bound: 2 / 0.5 exceeds 1 and 2
    // / -1 does not.
    lo[WG_VAR_BASE] = 2;
    hi[WG_VAR_BASE] = 3;
    lo[WG_VAR_EROSION] = -1;
    hi[WG_VAR_EROSION] = 1;
    double r_lo = -1, r_hi = -1;
    ASSERT_TRUE(worldgen_expr_interval(ratio.get(), lo, hi, &r_lo, &r_hi));
    EXPECT_EQ(r_lo, 0);
    EXPECT_EQ(r_hi, 1);
    lo[WG_VAR_EROSION] = -HUGE_VAL;
    hi[WG_VAR_EROSION] = HUGE_VAL;
    // The two reads are treated as independent, so the difference spans both infinities although a
    // finite value minus itself is 0.
    expr_ptr_t sum = compile("erosion - erosion");
    ASSERT_TRUE(worldgen_expr_interval(sum.get(), lo, hi, &r_lo, &r_hi));
    EXPECT_EQ(r_lo, -HUGE_VAL);
    EXPECT_EQ(r_hi, HUGE_VAL);
    EXPECT_FALSE(worldgen_expr_interval(nullptr, lo, hi, &r_lo, &r_hi));
}

// --------------------------------------------------------- square bounds

TEST(WorldgenExprSquare, RecognisesConditionsThatOnlyFailAsTheSquareGrows)
{
    // falls is true when the variable appears solely as its own square, added on the smaller side
    // of a < or <= comparison. A larger square can then turn the condition off but not on. Other
    // terms may be added or subtracted freely, as in the third case, and the constant may stand on
    // the left.
    const struct {
        const char *text;
        bool falls;
    } cases[] = {
        {"depth > 8 && (tunnels * tunnels + tunnels2 * tunnels2 < 0.006 || caverns > 0.62)", true},
        {"tunnels2 * tunnels2 < 0.1", true},
        {"0.1 > tunnels2 * tunnels2 + 1 - depth", true},
        {"tunnels2 * tunnels2 + tunnels * tunnels <= 0.2 && current_y < 40", true},
        {"tunnels2 < 0.1", false},                               // not a square
        {"tunnels2 * tunnels2 > 0.1", false},                    // holds as it grows
        {"!(tunnels2 * tunnels2 < 0.1)", false},                 // negated
        {"0.1 - tunnels2 * tunnels2 > 0", false},                // subtracted
        {"tunnels2 * tunnels < 0.1", false},                     // not the same variable
        {"tunnels2 * tunnels2 * 2 < 0.1", false},                // scaled
        {"abs(tunnels2) < 0.1", false},                          // other operations
        {"tunnels * tunnels < 0.1", false},                      // does not read it
        {"tunnels2 * tunnels2 < 0.1 == 1", false},
    };
    for (const auto &c : cases) {
        expr_ptr_t e = compile(c.text);
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(worldgen_expr_falls_with_square(e.get(), WG_VAR_TUNNELS2), c.falls) << c.text;
    }
    EXPECT_FALSE(worldgen_expr_falls_with_square(nullptr, WG_VAR_TUNNELS2));
    expr_ptr_t e = compile("tunnels2 * tunnels2 < 0.1");
    // WG_VARS_MAX is one past the last valid index and must give false.
    EXPECT_FALSE(worldgen_expr_falls_with_square(e.get(), WG_VARS_MAX));
}

// Checks by evaluation what the recognised shape promises: a condition that fails with tunnels2 at
// 0 fails for any other tunnels2, so the variable need not be sampled there.
TEST(WorldgenExprSquare, WhereTheConditionFailsAtZeroItFailsForEveryValue)
{
    const char *texts[] = {"depth > 8 && (tunnels * tunnels + tunnels2 * tunnels2 < 0.006 || caverns > 0.62)",
                           "0.05 >= tunnels2 * tunnels2 + tunnels * tunnels - 0.01 || current_y < -3"};
    const double probes[] = {-1.0, -0.5, -0.07, -1e-9, 0.0, 1e-9, 0.01, 0.0774, 0.3, 1.0};
    // 0.0774 squared is 0.00599 and 0.0775 squared is 0.00601, so these two lie either side of the
    // 0.006 threshold. NaN makes the comparison false from the start.
    const double tunnels[] = {-0.9, -0.0775, -0.0774, -0.05, 0.0, 0.02, 0.0774, 0.0775, 0.2, NAN};
    for (const char *text : texts) {
        expr_ptr_t e = compile(text);
        ASSERT_TRUE(worldgen_expr_falls_with_square(e.get(), WG_VAR_TUNNELS2)) << text;
        uint32_t failed_at_zero = 0;
        for (double t : tunnels)
            for (double depth : {2.0, 9.0})
                for (double cav : {0.1, 0.7})
                    for (double y : {-10.0, 10.0}) {
                        wg_cell_vars_t v;
                        // Clearing the cell is what sets tunnels2 to 0 for the first evaluation.
                        memset(&v, 0, sizeof v);
                        v.values[WG_VAR_TUNNELS] = t;
                        v.values[WG_VAR_DEPTH] = depth;
                        v.values[WG_VAR_CAVERNS] = cav;
                        v.values[WG_VAR_CURRENT_Y] = y;
                        // Where the condition holds at 0 nothing is promised about other values,
                        // so the combination is skipped.
                        if (worldgen_expr_eval_bool(e.get(), &v))
                            continue;
                        failed_at_zero++;
                        for (double t2 : probes) {
                            v.values[WG_VAR_TUNNELS2] = t2;
                            EXPECT_FALSE(worldgen_expr_eval_bool(e.get(), &v))
                                << text << " tunnels " << t << " tunnels2 " << t2;
                        }
                    }
        // Without this the test would pass with nothing checked if the condition held in every
        // combination.
        EXPECT_GT(failed_at_zero, 0u) << text;
    }
}
