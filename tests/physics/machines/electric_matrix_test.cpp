// Electric matrix: stamping rules, minimum-degree order without needless
// fill-in, zero pivots, order reuse, and solutions checked against a dense
// reference and against circuits with closed-form answers.
#include "physics/machines/electric_matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

typedef electric_complex_t cplx;

struct Branch {
    uint32_t i, j;
    cplx y;
};

struct Fixture {
    electric_matrix_t matrix{};
    electric_factor_t factor{};
    ~Fixture()
    {
        electric_matrix_free(&matrix);
        electric_factor_free(&factor);
    }
    void stamp_all(uint32_t n, const std::vector<Branch> &branches)
    {
        ASSERT_TRUE(electric_matrix_reset(&matrix, n));
        for (const Branch &b : branches)
            ASSERT_TRUE(electric_matrix_stamp(&matrix, b.i, b.j, b.y));
    }
};

// Dense Gaussian elimination with partial pivoting over rows 1..n-1.
std::vector<cplx> dense_solve(uint32_t n, const std::vector<Branch> &branches, std::vector<cplx> rhs)
{
    uint32_t m = n - 1;
    std::vector<std::vector<cplx>> a(m, std::vector<cplx>(m, 0.0));
    for (const Branch &b : branches) {
        if (b.i == b.j)
            continue;
        if (b.i)
            a[b.i - 1][b.i - 1] += b.y;
        if (b.j)
            a[b.j - 1][b.j - 1] += b.y;
        if (b.i && b.j) {
            a[b.i - 1][b.j - 1] -= b.y;
            a[b.j - 1][b.i - 1] -= b.y;
        }
    }
    std::vector<cplx> x(rhs.begin() + 1, rhs.end());
    for (uint32_t k = 0; k < m; k++) {
        uint32_t best = k;
        for (uint32_t r = k + 1; r < m; r++)
            if (std::abs(a[r][k]) > std::abs(a[best][k]))
                best = r;
        std::swap(a[k], a[best]);
        std::swap(x[k], x[best]);
        for (uint32_t r = k + 1; r < m; r++) {
            cplx f = a[r][k] / a[k][k];
            for (uint32_t c = k; c < m; c++)
                a[r][c] -= f * a[k][c];
            x[r] -= f * x[k];
        }
    }
    for (uint32_t k = m; k-- > 0;) {
        cplx s = x[k];
        for (uint32_t c = k + 1; c < m; c++)
            s -= a[k][c] * x[c];
        x[k] = s / a[k][k];
    }
    std::vector<cplx> out(n, 0.0);
    for (uint32_t k = 0; k < m; k++)
        out[k + 1] = x[k];
    return out;
}

std::vector<uint32_t> pivot_rows(const electric_factor_t &f)
{
    std::vector<uint32_t> rows;
    for (uint32_t k = 0; k < f.pivot_count; k++)
        rows.push_back(f.pivots[k].row);
    return rows;
}

TEST(ElectricMatrix, OneRowFactorisesEmptyAndSolvesToZero)
{
    Fixture f;
    ASSERT_TRUE(electric_matrix_reset(&f.matrix, 1));
    ASSERT_TRUE(electric_factorise(&f.factor, &f.matrix, nullptr));
    EXPECT_TRUE(f.factor.valid);
    EXPECT_EQ(f.factor.pivot_count, 0u);
    cplx x[1] = {cplx(5, 3)};
    electric_factor_solve(&f.factor, x);
    EXPECT_EQ(x[0], cplx(0, 0));
}

TEST(ElectricMatrix, StampRules)
{
    Fixture f;
    ASSERT_TRUE(electric_matrix_reset(&f.matrix, 4));
    // To the reference: only the other row's diagonal.
    ASSERT_TRUE(electric_matrix_stamp(&f.matrix, 0, 2, cplx(2, 1)));
    ASSERT_TRUE(electric_matrix_stamp(&f.matrix, 3, 0, cplx(1, 0)));
    // To itself, or zero: nothing.
    ASSERT_TRUE(electric_matrix_stamp(&f.matrix, 1, 1, cplx(7, 0)));
    ASSERT_TRUE(electric_matrix_stamp(&f.matrix, 1, 2, cplx(0, 0)));
    EXPECT_EQ(f.matrix.diagonal[1], cplx(0, 0));
    EXPECT_EQ(f.matrix.diagonal[2], cplx(2, 1));
    EXPECT_EQ(f.matrix.diagonal[3], cplx(1, 0));
    for (uint32_t r = 0; r < 4; r++)
        EXPECT_EQ(f.matrix.rows[r].count, 0u) << r;
    // Between two rows: both diagonals, both off-diagonal entries, merged.
    ASSERT_TRUE(electric_matrix_stamp(&f.matrix, 1, 2, cplx(3, 0)));
    ASSERT_TRUE(electric_matrix_stamp(&f.matrix, 2, 1, cplx(1, 0)));
    EXPECT_EQ(f.matrix.diagonal[1], cplx(4, 0));
    EXPECT_EQ(f.matrix.diagonal[2], cplx(6, 1));
    ASSERT_EQ(f.matrix.rows[1].count, 1u);
    ASSERT_EQ(f.matrix.rows[2].count, 1u);
    EXPECT_EQ(f.matrix.rows[1].values[0], cplx(-4, 0));
    EXPECT_EQ(f.matrix.rows[2].columns[0], 1u);
    // Out of range rows are refused.
    EXPECT_FALSE(electric_matrix_stamp(&f.matrix, 1, 4, cplx(1, 0)));
    // A reset empties rows and keeps their storage.
    uint32_t *kept = f.matrix.rows[1].columns;
    ASSERT_TRUE(electric_matrix_reset(&f.matrix, 3));
    EXPECT_EQ(f.matrix.rows[1].count, 0u);
    EXPECT_EQ(f.matrix.rows[1].columns, kept);
    EXPECT_EQ(f.matrix.diagonal[2], cplx(0, 0));
}

TEST(ElectricMatrix, ChainFactorisesWithoutFillIn)
{
    const uint32_t n = 50;
    std::vector<Branch> branches;
    branches.push_back({0, 1, 1.0});
    for (uint32_t r = 1; r + 1 < n; r++)
        branches.push_back({r, r + 1, cplx(1.0 + r, 0.5)});
    Fixture f;
    f.stamp_all(n, branches);
    ASSERT_TRUE(electric_factorise(&f.factor, &f.matrix, nullptr));
    // Each of the n - 2 edges between stored rows is recorded exactly once.
    EXPECT_EQ(f.factor.entry_count, n - 2);
}

TEST(ElectricMatrix, StarEliminatesLeavesFirstWithoutFillIn)
{
    const uint32_t hub = 1, leaves = 20;
    std::vector<Branch> branches;
    for (uint32_t k = 0; k < leaves; k++) {
        branches.push_back({hub, 2 + k, cplx(2.0, 0)});
        branches.push_back({0, 2 + k, cplx(0.1, 0)});
    }
    Fixture f;
    f.stamp_all(2 + leaves, branches);
    ASSERT_TRUE(electric_factorise(&f.factor, &f.matrix, nullptr));
    std::vector<uint32_t> order = pivot_rows(f.factor);
    ASSERT_EQ(order.size(), leaves + 1);
    // Leaves in row order (ties go to the lower row); once one leaf is left
    // the hub has as few entries and the lower row.
    for (uint32_t k = 0; k + 1 < leaves; k++)
        EXPECT_EQ(order[k], 2 + k);
    EXPECT_EQ(order[leaves - 1], hub);
    EXPECT_EQ(order[leaves], 1 + leaves);
    EXPECT_EQ(f.factor.entry_count, leaves);
}

TEST(ElectricMatrix, ZeroDiagonalFailsTheFactorisation)
{
    Fixture f;
    f.stamp_all(3, {{0, 1, cplx(1, 0)}, {0, 1, cplx(-1, 0)}, {0, 2, cplx(1, 0)}});
    EXPECT_FALSE(electric_factorise(&f.factor, &f.matrix, nullptr));
    EXPECT_FALSE(f.factor.valid);
    // Solving with an invalid factor only zeroes the reference.
    cplx x[3] = {cplx(1, 0), cplx(2, 0), cplx(3, 0)};
    electric_factor_solve(&f.factor, x);
    EXPECT_EQ(x[0], cplx(0, 0));
    EXPECT_EQ(x[2], cplx(3, 0));
}

std::vector<Branch> random_network(std::mt19937_64 &rng, uint32_t n, uint32_t extra, bool ac)
{
    std::uniform_real_distribution<double> g(0.1, 10.0);
    std::uniform_int_distribution<uint32_t> node(0, n - 1);
    std::vector<Branch> b;
    // A spanning path to ground keeps every row connected and nonsingular.
    for (uint32_t r = 1; r < n; r++)
        b.push_back({node(rng) % r, r, cplx(g(rng), ac ? g(rng) : 0.0)});
    for (uint32_t k = 0; k < extra; k++)
        b.push_back({node(rng), node(rng), cplx(g(rng), ac ? -g(rng) : 0.0)});
    return b;
}

TEST(ElectricMatrix, SolutionsMatchDenseEliminationAndReuseKeepsOrder)
{
    uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 30; round++) {
        bool ac = round % 2;
        uint32_t n = 2 + rng() % 60;
        std::vector<Branch> branches = random_network(rng, n, n * 2, ac);
        std::vector<cplx> rhs(n);
        std::uniform_real_distribution<double> u(-5, 5);
        for (cplx &v : rhs)
            v = cplx(u(rng), ac ? u(rng) : 0.0);
        std::vector<cplx> want = dense_solve(n, branches, rhs);

        Fixture f;
        f.stamp_all(n, branches);
        ASSERT_TRUE(electric_factorise(&f.factor, &f.matrix, nullptr));
        std::vector<cplx> x = rhs;
        electric_factor_solve(&f.factor, x.data());
        for (uint32_t r = 0; r < n; r++)
            ASSERT_LT(std::abs(x[r] - want[r]), 1e-9 * (1 + std::abs(want[r]))) << "row " << r << " n " << n;

        // Same matrix again, reusing the factor's own order in place.
        std::vector<uint32_t> first = pivot_rows(f.factor);
        f.stamp_all(n, branches);
        ASSERT_TRUE(electric_factorise(&f.factor, &f.matrix, &f.factor));
        EXPECT_EQ(pivot_rows(f.factor), first);
        x = rhs;
        electric_factor_solve(&f.factor, x.data());
        for (uint32_t r = 0; r < n; r++)
            ASSERT_LT(std::abs(x[r] - want[r]), 1e-9 * (1 + std::abs(want[r])));

        // A fresh factorisation of a same-size matrix finds the same order.
        electric_factor_t again{};
        f.stamp_all(n, branches);
        ASSERT_TRUE(electric_factorise(&again, &f.matrix, nullptr));
        EXPECT_EQ(pivot_rows(again), first);
        electric_factor_free(&again);
    }
}

TEST(ElectricMatrix, ReusedOrderMeetingAZeroPivotFailsWithoutFallback)
{
    Fixture f;
    // Row 1 alone first: the order starts with it.
    f.stamp_all(4, {{0, 1, 1.0}, {0, 2, 1.0}, {0, 3, 1.0}, {2, 3, 1.0}});
    ASSERT_TRUE(electric_factorise(&f.factor, &f.matrix, nullptr));
    ASSERT_EQ(f.factor.pivots[0].row, 1u);
    electric_factor_t previous = f.factor;
    f.factor = electric_factor_t{};
    // Row 1's diagonal sums to 0, though another order would go through.
    std::vector<Branch> next = {{1, 2, 1.0}, {1, 3, 1.0}, {0, 1, -2.0}, {0, 2, 1.0}, {0, 3, 1.0}};
    f.stamp_all(4, next);
    EXPECT_FALSE(electric_factorise(&f.factor, &f.matrix, &previous));
    EXPECT_FALSE(f.factor.valid);
    f.stamp_all(4, next);
    EXPECT_TRUE(electric_factorise(&f.factor, &f.matrix, nullptr));
    electric_factor_free(&previous);
}

// A divider: 10 V behind 1 kOhm (a Norton source of 10 mA into node 1),
// 1 kOhm from node 1 to ground: node 1 sits at 5 V.
TEST(ElectricMatrix, ClosedFormDividerAndResonance)
{
    Fixture f;
    f.stamp_all(2, {{0, 1, 1e-3}, {0, 1, 1e-3}});
    ASSERT_TRUE(electric_factorise(&f.factor, &f.matrix, nullptr));
    cplx x[2] = {0.0, 10.0 / 1000.0};
    electric_factor_solve(&f.factor, x);
    EXPECT_NEAR(x[1].real(), 5.0, 1e-12);

    // Series RLC at resonance, driven by 1 A at 50 Hz into node 1:
    // node 1 -L- node 2 -C- node 3 -R- ground; at resonance the L and C
    // cancel and node 1 sits at R volts in phase.
    const double w = 2 * M_PI * 50, L = 0.1, R = 10.0;
    const double C = 1.0 / (w * w * L);
    f.stamp_all(4, {{1, 2, 1.0 / cplx(0, w * L)}, {2, 3, cplx(0, w * C)}, {3, 0, 1.0 / R}});
    ASSERT_TRUE(electric_factorise(&f.factor, &f.matrix, nullptr));
    cplx v[4] = {0.0, 1.0, 0.0, 0.0};
    electric_factor_solve(&f.factor, v);
    EXPECT_NEAR(v[1].real(), R, 1e-9);
    EXPECT_NEAR(v[1].imag(), 0.0, 1e-9);
    EXPECT_NEAR(v[3].real(), R, 1e-9);
}

} // namespace
