/*
 * Runs one analysis of grouped rows from start to end. It checks the settings and data, picks the
 * rows that can run, can divide data and priors by one scale, runs and pools the chains, scores
 * each row and, with permutations, gives q-values, then writes every result back in the input's
 * row order. check_analysis and classify_row are the gates before anything is drawn, and refuse
 * records a message and a Failure kind in the result. Data are column-major: row g's value in
 * observation column c sits at g + c * L. The compact copy of the running rows keeps that layout
 * with leading dimension Lz, and run_index maps input rows to it.
 */
#include "analysis/analyse.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>

#include "analysis/fdr.h"
#include "analysis/moderate.h"
#include "analysis/rows.h"
#include "analysis/scale.h"
#include "analysis/score.h"
#include "driver/estimate.h"
#include "kestrumr.h"

namespace kestrum::analysis {
namespace {

// Every result slot a row gets no value for holds this NaN, so left-out and broken rows read as
// NaN to the caller.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// "%.*g" of x.
std::string number(double x, int digits) {
    char buf[64];
    // snprintf writes at most 63 characters and a terminator, so an overlong rendering is cut
    // short, never written past the buffer.
    std::snprintf(buf, sizeof buf, "%.*g", digits, x);
    return buf;
}

// Appends the singular or plural suffix to the count: count(1, " row", " rows") gives "1 row", 3
// gives "3 rows", and 0 takes the plural.
std::string count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + (n == 1 ? one : many);
}

// The progress of the observed chains counted among all iterations of the
// analysis, the permuted analyses' included.
struct WholeProgress {
    // The caller's callbacks and context, to which whole_report and whole_stop forward.
    const ChainProgress* user;
    // Iterations of every chain of the run, observed and permuted, so the caller sees one count
    // from 0 to this total.
    std::int64_t total;
};
// Keeps the done count the chains give but replaces their total with the whole run's; the observed
// chains run first, so done stays short of total while null analyses remain.
void whole_report(void* context, std::int64_t done, std::int64_t /*total*/) {
    const auto* w = static_cast<WholeProgress*>(context);
    w->user->report(w->user->context, done, w->total);
}
// Cancelling is left wholly to the caller's stop callback.
bool whole_stop(void* context) {
    const auto* w = static_cast<WholeProgress*>(context);
    return w->user->stop(w->user->context);
}

}  // namespace

// parametercal_ fills ybar and s2 (J values each) and the pooled pair, and the first trouble found
// is returned. The order is overflow or negative variance group by group, then pooled overflow
// (pooled runs only), then a group of equal values. group names the group at fault, or -1 for the
// pooled statistics.
std::int32_t classify_row(const double* x, bool pooled, std::int32_t J, std::int32_t N,
                          const std::int32_t* nobs, double* ybar, double* s2, std::int32_t& group) {
    const std::int32_t ipool = pooled ? 1 : 0;
    double ybar0 = 0.0, s20 = 0.0;
    parametercal_(x, &ipool, &J, &N, nobs, ybar, s2, &ybar0, &s20);
    for (std::int32_t j = 0; j < J; ++j) {
        // Set before the checks so that an early return names this group.
        group = j;
        if (!std::isfinite(ybar[j]) || !std::isfinite(s2[j])) return kRowOverflow;
        // A finite but negative variance comes from cancellation in the sum of squares, and is
        // told apart from overflow.
        if (s2[j] < 0.0) return kRowRounding;
    }
    // -1 makes trouble_text speak of the pooled mean or variance.
    group = -1;
    if (ipool == 1 && (!std::isfinite(ybar0) || !std::isfinite(s20) || s20 < 0.0)) return kRowOverflow;
    // A group index at or above 0 from group_without_spread marks a group with no spread;
    // otherwise the row is fine.
    group = group_without_spread(x, 1, J, nobs);
    return group >= 0 ? kRowNoSpread : kRowOk;
}

namespace {

// Groups are shown counted from 1. Any reason other than the three named falls to the equal-values
// text, which is the kRowNoSpread case of classify_row.
std::string trouble_text(std::int32_t why, std::int32_t group) {
    const std::string g = "group " + std::to_string(group + 1);
    switch (why) {
        case kRowMissing: return "a value is missing";
        case kRowOverflow:
            return group < 0 ? "the pooled mean or variance overflows (values too large)"
                             : "the mean or variance of " + g + " overflows (values too large)";
        case kRowRounding:
            return "the variance of " + g +
                   " comes out negative from rounding (large values with a small spread: centre or "
                   "scale the data)";
        default:
            return "the values of " + g + " are all equal (no spread to estimate its variance from)";
    }
}

// Returns argument whatever the failure kind, so callers tell refusals apart by r.failure and read
// r.error for the text.
AnalysisStatus refuse(AnalysisResult& r, std::string why, Failure failure = Failure::arguments) {
    r.error = std::move(why);
    r.failure = failure;
    return AnalysisStatus::argument;
}

}  // namespace

// Settings are checked before data, stopping at the first breach. Later checks rely on earlier
// ones: ngrp >= 1 and a non-null nobs before nobs is read, and a non-empty effvar before its count
// is compared with ngrp - 1.
AnalysisStatus check_analysis(const AnalysisSettings& s, const AnalysisData& d, AnalysisResult& r) {
    if (s.chains < 1 || s.chains > 1024) return refuse(r, "chains must be from 1 to 1024");
    if (s.burn < 0) return refuse(r, "burn must be >= 0");
    if (s.keep < 2) return refuse(r, "keep must be at least 2 (the difference tests need the spread of the kept draws)");
    if (s.threads < 0) return refuse(r, "threads must be >= 0");
    // Only negative seeds are refused; the upper end of the message is the largest int32 value.
    if (s.seed < 0) return refuse(r, "seed must be from 0 to 2147483647");
    if (s.permutations != kPermutationsAuto && (s.permutations < 0 || s.permutations > kMaxPermutations))
        return refuse(r, "permutations must be auto or from 0 to " + std::to_string(kMaxPermutations));
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(s.fdr > 0.0 && s.fdr < 1.0)) return refuse(r, "the false-discovery rate must lie between 0 and 1");
    if (s.scale == ScaleMode::value && !usable_scale(s.scale_value))
        return refuse(r, "the scale must be a number > 0 whose square neither under- nor overflows a double");
    if (!(std::isfinite(s.hshape) && s.hshape >= 0.0)) return refuse(r, "hshape must be finite and >= 0");
    if (!(std::isfinite(s.hrate) && s.hrate >= 0.0)) return refuse(r, "hrate must be finite and >= 0");
    for (double x : s.mvar)
        if (!(std::isfinite(x) && x > 0.0)) return refuse(r, "mvar: prior variances must be finite and > 0");
    if (s.effvar.empty()) return refuse(r, "effvar holds no value");
    for (double x : s.effvar)
        if (!(std::isfinite(x) && x > 0.0)) return refuse(r, "effvar: prior variances must be finite and > 0");
    if (d.nrow < 0) return refuse(r, "nrow is " + std::to_string(d.nrow) + "; it must be >= 0");
    if (d.ngrp < 1) return refuse(r, "ngrp is " + std::to_string(d.ngrp) + "; it must be >= 1");
    if (d.nobs == nullptr) return refuse(r, "nobs is a null pointer");
    // Summed in 64 bits so many large groups cannot overflow before the comparison with ntot.
    std::int64_t n = 0;
    for (std::int32_t j = 0; j < d.ngrp; ++j) {
        if (d.nobs[j] < 2)
            return refuse(r, "nobs[" + std::to_string(j) + "] is " + std::to_string(d.nobs[j]) +
                                 "; every group needs at least 2 observations");
        n += d.nobs[j];
    }
    if (n != d.ntot)
        return refuse(r, "the group sizes add up to " + std::to_string(n) + ", not to ntot " +
                             std::to_string(d.ntot));
    // One effvar value is shared by every group after the first, or there is one per such group.
    // With a single group ngrp - 1 is 0, so only one value passes.
    if (s.effvar.size() != 1 && s.effvar.size() != static_cast<std::size_t>(d.ngrp - 1))
        return refuse(r, "effvar gives " + std::to_string(s.effvar.size()) + " values; there are " +
                             std::to_string(d.ngrp - 1) + " groups after the first");
    // ydata may be null only when there is no row to read.
    if (d.nrow > 0 && d.ydata == nullptr) return refuse(r, "ydata is a null pointer");
    return AnalysisStatus::ok;
}

namespace {

// Every per-row result is sized for L rows and J groups and filled with NaN; the difference tables
// have J - 1 columns, none for one group. Status starts ok and is overwritten for rows left out or
// broken.
void size_results(AnalysisResult& r, std::size_t L, std::size_t J) {
    r.L = L;
    r.J = J;
    const std::size_t D = J > 1 ? J - 1 : 0;
    for (std::vector<double>* v : {&r.gmean, &r.gvar}) v->assign(L * J, kNaN);
    for (std::vector<double>* v : {&r.diff, &r.lo, &r.hi}) v->assign(L * D, kNaN);
    for (std::vector<double>* v : {&r.pmean, &r.pvar, &r.p_mean, &r.p_joint, &r.p_mean_mcse,
                                   &r.p_joint_mcse, &r.rhat, &r.score_mean, &r.score_joint, &r.q_mean,
                                   &r.q_joint, &r.ess, &r.rhat_flag})
        v->assign(L, kNaN);
    r.status.assign(L, kRowOk);
}

}  // namespace

AnalysisStatus analyse(random::Stream& first, hyper::Blocks first_blocks,
                       const AnalysisSettings& s, const AnalysisData& d, AnalysisResult& r,
                       const ChainProgress& progress) {
    // Clears any earlier result so no stale field survives an early return; scale reads NaN until
    // a scale is chosen.
    r = AnalysisResult{};
    r.scale = kNaN;
    if (const AnalysisStatus c = check_analysis(s, d, r); c != AnalysisStatus::ok) return c;
    const std::size_t L = static_cast<std::size_t>(d.nrow), J = static_cast<std::size_t>(d.ngrp),
                      N = static_cast<std::size_t>(d.ntot);
    size_results(r, L, J);
    r.chains = s.chains;
    const std::int32_t ipool = s.pooled ? 1 : 0;

    // 1. The rows that run: every value present and statistics a double
    // can hold.  run_index[g] is the row's place in the run, or -1.
    std::vector<std::int64_t> run_index(L, -1);
    std::vector<double> row(N), ybar(J), s2(J);
    std::vector<std::size_t> missing, trouble;  // counted from 1, for the warnings
    std::size_t Lz = 0;
    double largest_mean = 0.0;
    for (std::size_t g = 0; g < L; ++g) {
        bool absent = false;
        for (std::size_t c = 0; c < N; ++c) {
            // Column-major input, leading dimension L.
            row[c] = d.ydata[g + c * L];
            absent = absent || std::isnan(row[c]);
        }
        std::int32_t group = -1;
        // A row with any NaN is never classified, so no statistic is computed from missing values.
        const std::int32_t why = absent ? kRowMissing
                                        : classify_row(row.data(), s.pooled, d.ngrp, d.ntot, d.nobs,
                                                       ybar.data(), s2.data(), group);
        if (why != kRowOk) {
            r.status[g] = why;
            // Without omit_rows the first bad row ends the analysis, with its index, reason and
            // group recorded for the caller.
            if (!s.omit_rows) {
                r.failure_row = static_cast<std::int64_t>(g);
                r.failure_reason = why;
                r.failure_group = group;
                return refuse(r, "row " + std::to_string(g + 1) + ": " + trouble_text(why, group) +
                                     " (the row policy omit leaves such rows out)",
                              Failure::row_policy);
            }
            (why == kRowMissing ? missing : trouble).push_back(g + 1);
            continue;
        }
        // Largest absolute group mean over the rows that run, for the prior warnings below.
        for (std::size_t j = 0; j < J; ++j) largest_mean = std::max(largest_mean, std::fabs(ybar[j]));
        // Running rows are numbered in input order: with row 1 of rows 0, 1, 2 left out, run_index
        // becomes 0, -1, 1 and Lz ends at 2.
        run_index[g] = static_cast<std::int64_t>(Lz++);
    }
    if (!missing.empty())
        r.warnings.push_back({kWarnRowsLeftOut, -1, -1, static_cast<std::int64_t>(missing.size()),
                              count(missing.size(), " row", " rows") +
                                  " with missing values left out (their results are NaN); rows " +
                                  number_list(missing)});
    if (!trouble.empty())
        r.warnings.push_back({kWarnRowsLeftOut, -1, -1, static_cast<std::int64_t>(trouble.size()),
                              count(trouble.size(), " row", " rows") +
                                  " left out for statistics that overflow or a group of equal "
                                  "values (their results are NaN); rows " +
                                  number_list(trouble)});
    // Reached only with omit_rows, since otherwise the first bad row has refused already.
    if (Lz == 0)
        return refuse(r, "no row left to analyse (" + count(L, " row", " rows") + ", all left out)",
                      Failure::no_rows);

    // The priors are vague only for data within about 100 prior standard
    // deviations of 0: far beyond, the results are pulled towards 0.
    if (s.scale == ScaleMode::none && largest_mean > 100.0 * std::sqrt(std::min(s.mvar[0], s.mvar[1])))
        r.warnings.push_back({kWarnMeanPrior, -1, -1, 0,
                              "group means reach " + number(largest_mean, 3) +
                                  ", far beyond the prior variance of the means " +
                                  number(std::min(s.mvar[0], s.mvar[1]), 6) +
                                  ": the results are pulled towards 0; rescale mvar, effvar and hrate "
                                  "with the square of the data's scale, or standardise the data",
                              largest_mean, std::min(s.mvar[0], s.mvar[1])});

    // The data of the rows that run, column by column (leading dimension Lz).
    std::vector<double> ydata(Lz * N);
    // The chains, the scale and the scores all see this compact table alone, so left-out rows sway
    // none of them.
    for (std::size_t g = 0; g < L; ++g) {
        if (run_index[g] < 0) continue;
        const auto i = static_cast<std::size_t>(run_index[g]);
        for (std::size_t c = 0; c < N; ++c) ydata[i + c * Lz] = d.ydata[g + c * L];
    }

    // 2. Standardisation: the data divided by one scale, the priors the
    // caller gave converted to those units (the defaults are meant for
    // standardised data), the results converted back after the run.
    double scale = 1.0;
    Priors priors;
    priors.hshape = s.hshape;
    priors.hrate = s.hrate;
    priors.mvar[0] = s.mvar[0];
    priors.mvar[1] = s.mvar[1];
    // A single effvar is spread over every group after the first (one slot when there is one
    // group); a full list replaces it.
    priors.effvar.assign(J > 1 ? J - 1 : 1, s.effvar[0]);
    if (s.effvar.size() != 1) priors.effvar = s.effvar;
    // robust_scale reads the compact rows, so the automatic scale ignores rows left out.
    if (s.scale == ScaleMode::automatic)
        scale = robust_scale(ydata.data(), static_cast<std::int32_t>(Lz), d.ngrp, d.nobs);
    if (s.scale == ScaleMode::value) scale = s.scale_value;
    r.scale = scale;
    // Only hrate, mvar and effvar go through priors_to_standard, with flags for which of them the
    // caller gave; hshape is passed to the chains as given.
    if (s.scale != ScaleMode::none) {
        data_to_standard(ydata.data(), ydata.size(), scale);
        priors = priors_to_standard(priors, scale, {s.hrate_given, s.mvar_given, s.effvar_given});
        r.warnings.push_back({kWarnScale, -1, -1, 0,
                              "data divided by the scale " + number(scale, 6) +
                                  (s.scale == ScaleMode::automatic
                                       ? " (median over rows of the pooled within-group sd)"
                                       : "") +
                                  "; results are in the data's units",
                              scale});
        const double mvar_min = std::min(priors.mvar[0], priors.mvar[1]);
        // The same test in standard units. Example: scale 10, means up to 5000 and a converted
        // mvar of 1 give 500 > 100, so it warns.
        if (largest_mean / scale > 100.0 * std::sqrt(mvar_min))
            r.warnings.push_back({kWarnMeanPrior, -1, -1, 0,
                                  "group means reach " + number(largest_mean, 3) +
                                      ", far beyond the prior variance of the means (" +
                                      number(variance_to_data_units(mvar_min, scale), 6) +
                                      " in the data's units): the results are pulled towards 0; "
                                      "give a larger mvar (in the data's units)",
                                  largest_mean, variance_to_data_units(mvar_min, scale)});
        // The scaled rows and priors are checked as given ones are: a
        // value far from the scale can leave a double's range.
        const std::string scaled_by = "divided by the scale " + number(scale, 6);
        // Each running row is classified again, since dividing can make a statistic overflow or a
        // variance round below 0. Here omit_rows does not apply: one failing row refuses the whole
        // run.
        for (std::size_t g = 0; g < L; ++g) {
            if (run_index[g] < 0) continue;
            const auto i = static_cast<std::size_t>(run_index[g]);
            for (std::size_t c = 0; c < N; ++c) row[c] = ydata[i + c * Lz];
            std::int32_t group = -1;
            const std::int32_t why = classify_row(row.data(), s.pooled, d.ngrp, d.ntot, d.nobs,
                                                  ybar.data(), s2.data(), group);
            if (why != kRowOk) {
                r.failure_row = static_cast<std::int64_t>(g);
                r.failure_reason = why;
                r.failure_group = group;
                return refuse(r, "row " + std::to_string(g + 1) + " " + scaled_by + ": " +
                                     trouble_text(why, group) +
                                     "; give no scale or a scale that suits every row",
                              Failure::scaled_row);
            }
        }
        // Returns true and fills the failure fields when x is non-finite or out of range; a rate
        // may be 0, a variance must exceed 0.
        auto prior_trouble = [&](const char* name, double x, bool positive) {
            if (std::isfinite(x) && (positive ? x > 0.0 : x >= 0.0)) return false;
            r.failure = Failure::scaled_prior;
            r.failure_prior = name;
            r.failure_value = x;
            r.error = std::string(name) + " comes out as " + number(x, 6) + " in the units of the data " +
                      scaled_by + " (a prior " +
                      (positive ? "variance must be finite and > 0" : "rate must be finite and >= 0") +
                      "); give no scale or a scale nearer the data's spread";
            return true;
        };
        // || stops at the first failing prior, so r.error names only that one.
        bool bad = prior_trouble("hrate", priors.hrate, false) || prior_trouble("mvar", priors.mvar[0], true) ||
                   prior_trouble("mvar", priors.mvar[1], true);
        for (double x : priors.effvar) bad = bad || prior_trouble("effvar", x, true);
        if (bad) return AnalysisStatus::argument;
        // A given scale passed this test in check_analysis, so only an automatic scale can fail
        // here, and only after its rows and priors were checked.
        if (!usable_scale(scale)) {
            r.failure_value = scale;
            return refuse(r, "the data's scale " + number(scale, 6) +
                                 " is too small or too large: its square under- or overflows a double; "
                                 "multiply the data by a power of 10, or give no scale",
                          Failure::unusable_scale);
        }
    }

    // 3. The chains, with one memory plan checked before anything is drawn.
    const std::int32_t reserved = 0;
    // a points into ydata and priors, which must outlive the chains and the scores computed from
    // a.ydata.
    driver::Arguments a;
    a.reserved = &reserved;
    a.ipool = ipool;
    a.nrow = static_cast<std::int32_t>(Lz);
    a.ngrp = d.ngrp;
    a.nobs = d.nobs;
    a.ntot = d.ntot;
    a.ydata = ydata.data();
    a.nkeep = s.keep;
    a.nburn = s.burn;
    a.hshape = s.hshape;
    a.hrate = priors.hrate;
    a.mvar = priors.mvar;
    a.effvar = priors.effvar.data();
    // The threads in all: chains side by side, the rest (one chain's draws
    // not stored per row) sharing each chain's rows.
    const std::int32_t threads = s.threads > 0 ? s.threads : std::min(available_threads(), 256);
    ChainSettings settings;
    settings.chains = s.chains;
    // Example: 16 threads and 4 chains run 4 chains at once with 4 engine threads each; 3 chains
    // run at once with 16 / 3 = 5 each.
    settings.threads = std::min(settings.chains, threads);
    settings.engine_threads = std::max(1, threads / settings.threads);
    settings.store_draws = s.store_draws;
    settings.start = s.start;
    settings.seed = s.seed;
    settings.first_stream = &first;
    settings.first_blocks = first_blocks;
    settings.memory_budget = s.memory_budget;
    settings.contrast_moments = true;
    // The plan is made before the before_draws hook and any draw, so a run over budget fails with
    // a message naming its sizes.
    const MemoryPlan plan = plan_memory(a, settings);
    const double budget_mib = static_cast<double>(plan.budget) / 1048576.0;
    if (!plan.fits) {
        r.error = "the stored draws of " + std::to_string(s.chains) + " chains for " + std::to_string(Lz) +
                  " rows and " + std::to_string(J) + " groups do not fit in the memory budget of " +
                  number(budget_mib, 6) + " MiB, not even " + std::to_string(kMinStoredDraws) +
                  " a chain; use fewer chains, a larger budget, or no stored draws";
        r.failure = Failure::over_budget;
        r.failure_value = budget_mib;
        r.failure_value2 = static_cast<double>(kMinStoredDraws);
        return AnalysisStatus::memory;
    }
    r.traced = plan.traced;
    if (!plan.traced) {
        // Nine bytes per chain, iteration and group, the same trace size the memory plan weighs
        // against an eighth of the budget.
        const double trace_mib = 9.0 * static_cast<double>(s.chains) *
                                 static_cast<double>(static_cast<std::int64_t>(s.burn) + s.keep) *
                                 static_cast<double>(J) / 1048576.0;
        // With require_traces a run without traces is refused; otherwise it goes on with a warning
        // and no stuck-rate check.
        if (s.require_traces) {
            r.error = "the rate traces of " + std::to_string(s.chains) + " chains would take " +
                      number(trace_mib, 4) + " MiB, more than an eighth of the memory budget of " +
                      number(budget_mib, 6) + " MiB";
            r.failure = Failure::traces;
            r.failure_value = trace_mib;
            r.failure_value2 = budget_mib;
            return AnalysisStatus::memory;
        }
        r.warnings.push_back({kWarnNotTraced, -1, -1, 0,
                              "the rate traces of " + std::to_string(s.chains) + " chains would take " +
                                  number(trace_mib, 4) +
                                  " MiB, beyond the run's memory budget for them: the rate update "
                                  "is not checked",
                              trace_mib});
    }
    // Called once, after every check has passed and just before the first draw.
    if (s.before_draws != nullptr) s.before_draws(s.before_draws_context);
    ChainsResult chains;
    // Null analyses run only for 2 to kMaxScoreGroups groups; otherwise no permutation is run and
    // the q-values stay NaN.
    const std::int32_t P = s.permutations == kPermutationsAuto ? auto_permutations(Lz) : s.permutations;
    const bool permute = P > 0 && d.ngrp >= 2 && d.ngrp <= kMaxScoreGroups;
    const std::int64_t iterations = static_cast<std::int64_t>(s.burn) + s.keep;
    // Example: burn 1000, keep 2000, 4 chains and 10 permutations give 3000 × 14 = 42000, of which
    // the observed chains cover the first 12000.
    WholeProgress whole{&progress, iterations * (s.chains + (permute ? P : 0))};
    ChainProgress observed_progress = progress;
    // The wrapper needs both callbacks; with either missing, the caller's progress is passed
    // unchanged and counts the observed chains alone.
    if (progress.report != nullptr && progress.stop != nullptr)
        observed_progress = ChainProgress{whole_report, whole_stop, &whole};
    const ChainsStatus status = run_chains(a, settings, chains, observed_progress);
    if (status == ChainsStatus::cancelled) {
        r.error = "cancelled";
        r.failure = Failure::cancelled;
        return AnalysisStatus::cancelled;
    }
    // Every failure other than cancelling is reported as lack of memory.
    if (status != ChainsStatus::ok) {
        r.failure = Failure::memory;
        r.error = "not enough memory for " + std::to_string(Lz) + " rows, " + std::to_string(J) +
                  " groups and " + std::to_string(s.keep) + " kept iterations in " +
                  std::to_string(s.chains) + " chains (" +
                  std::to_string(std::min(s.chains, settings.threads)) + " at once: try 1 thread)";
        return AnalysisStatus::memory;
    }

    // 4. Pooled, in the data's units.
    Pooled p;
    pool_chains(chains, a.nrow, a.ngrp, p, threads);
    // Group means, variances and probabilities go through one conversion; differences and their
    // bounds are scaled as means are.
    if (s.scale != ScaleMode::none) {
        results_to_data_units({p.prob.data(), p.pmeanbar.data(), p.pvarbar.data(), p.gmeanbar.data(),
                               p.gvarbar.data()},
                              a.nrow, a.ngrp, scale);
        for (std::vector<double>* v : {&p.diff, &p.lower, &p.upper})
            means_to_data_units(v->data(), v->size(), scale);
    }

    // Evidence scores from every kept draw of every chain, and their
    // q-values from analyses of null data made from them.
    std::vector<double> score_mean(Lz, kNaN), score_joint(Lz, kNaN), q_mean(Lz, kNaN), q_joint(Lz, kNaN);
    VariancePrior prior;  // the moderation of score_mean, fitted to the observed rows
    {
        // One pointer per chain to the moments of its kept contrast draws, read by
        // contrast_scores.
        std::vector<const double*> moments;
        for (const ChainRecord& rec : chains.rec) moments.push_back(rec.moments.data());
        ScoreScratch scratch;
        std::vector<double> s2, vmod;
        // Fitted to a.ydata, the compact rows after any scaling, so the scores are in standard
        // units. The fitted prior is kept and handed to the null analyses.
        prior = moderated_group_variances(a.ydata, Lz, d.ngrp, d.nobs, s2, vmod);
        contrast_scores(moments, Lz, d.ngrp, s.keep, score_mean.data(), score_joint.data(), scratch,
                        vmod.data(), d.nobs);
        // Rows the pooling found non-finite get no scores, so they cannot enter the q-values as
        // real evidence.
        for (std::size_t i = 0; i < Lz; ++i)
            if (p.status[i] != kRowOk) score_mean[i] = score_joint[i] = kNaN;
    }
    r.fdr = s.fdr;
    if (permute) {
        // The observed chains' stores are pooled already: their memory is
        // the permuted analyses' now.
        for (ChainRecord& rec : chains.rec) {
            // Swapping with an empty container gives the capacity back, which clear would keep;
            // the pooling and scores above were the last readers of these stores.
            FloatDraws().swap(rec.contrasts);
            std::vector<double>().swap(rec.moments);
        }
        std::vector<double> null_mean, null_joint;
        // Null progress starts after the observed chains' iterations * chains and runs up to the
        // whole total.
        const ChainsStatus ps = null_scores(a, prior, s.seed, P, s.start, threads, s.memory_budget, null_mean,
                                            null_joint, progress, iterations * s.chains, whole.total);
        if (ps == ChainsStatus::cancelled) {
            r.error = "cancelled";
            r.failure = Failure::cancelled;
            return AnalysisStatus::cancelled;
        }
        if (ps != ChainsStatus::ok) {
            r.failure = Failure::memory;
            r.error = "not enough memory for the " + std::to_string(P) +
                      " null analyses of the data (" + std::to_string(Lz) + " rows)";
            return AnalysisStatus::memory;
        }
        // Each row's observed score is set against the null scores to give its q-value.
        permutation_q_values(score_mean.data(), Lz, null_mean, q_mean.data());
        permutation_q_values(score_joint.data(), Lz, null_joint, q_joint.data());
        r.permutations = P;
    }

    // 5. Warnings on the chains: a rate update that stuck, rows on which
    // the chains disagree.
    for (const StuckRate& st : stuck_rates(chains)) {
        // A NaN acceptance or none accepted reads as stopped; any other low share as hardly
        // moving.
        const bool stopped = std::isnan(st.acceptance) || st.acceptance == 0.0;
        r.warnings.push_back({kWarnStuckRate, st.chain, st.group, 0,
                              "chain " + std::to_string(st.chain + 1) + ", group " +
                                  std::to_string(st.group + 1) + ": the rate of the variance prior " +
                                  (stopped ? "stopped moving" : "hardly moves") + " (" +
                                  number(100.0 * st.acceptance, 3) +
                                  "% of its trials accepted late in the burn-in, rate " +
                                  number(variance_to_data_units(st.rate, scale), 4) +
                                  "); the results are not to be trusted.  Standardise the data "
                                  "(scale auto, the default), or give hrate of the order of the "
                                  "within-group variances, and a longer burn-in",
                              st.acceptance, variance_to_data_units(st.rate, scale)});
    }
    // Rows whose chains do not mix by the flag rule (rhat_flag_threshold),
    // numbered in the input's order.
    std::vector<std::size_t> unmixed;
    // rhat_flag is computed from stored draws, so without them no row is flagged; run_index maps
    // input row g to its run row.
    if (s.store_draws)
        for (std::size_t g = 0; g < L; ++g)
            if (run_index[g] >= 0 && p.rhat_flag[static_cast<std::size_t>(run_index[g])] == 1.0)
                unmixed.push_back(g + 1);
    if (!unmixed.empty())
        r.warnings.push_back({kWarnRhat, -1, -1, static_cast<std::int64_t>(unmixed.size()),
                              count(unmixed.size(), " row", " rows") + " of " + std::to_string(Lz) +
                                  " with R-hat beyond what mixing chains give (the chains disagree "
                                  "on them, rhat_flag 1): rows " +
                                  number_list(unmixed) +
                                  "; run longer chains (burn, keep) before trusting those rows",
                              static_cast<double>(Lz)});

    // The results in the input's row order; rows whose draws became
    // non-finite have none.
    std::vector<std::size_t> broken;  // counted from 1, for the warning
    const std::size_t D = J > 1 ? J - 1 : 0;
    // Results go from run order (leading dimension Lz) back to input order (leading dimension L);
    // left-out rows keep their NaN and their status.
    for (std::size_t g = 0; g < L; ++g) {
        if (run_index[g] < 0) continue;
        const auto i = static_cast<std::size_t>(run_index[g]);
        // The pooled mean and variance count here only in a pooled run; a row failing is marked
        // and gets no value at all.
        if (results_not_finite(p.gmeanbar.data(), p.gvarbar.data(), p.pmeanbar.data(), p.pvarbar.data(),
                               Lz, J, s.pooled, i)) {
            r.status[g] = kRowNotFinite;
            broken.push_back(g + 1);
            continue;
        }
        for (std::size_t j = 0; j < J; ++j) {
            r.gmean[g + j * L] = p.gmeanbar[i + j * Lz];
            r.gvar[g + j * L] = p.gvarbar[i + j * Lz];
        }
        if (s.pooled) {
            r.pmean[g] = p.pmeanbar[i];
            r.pvar[g] = p.pvarbar[i];
        }
        for (std::size_t k = 0; k < D; ++k) {
            r.diff[g + k * L] = p.diff[i + k * Lz];
            r.lo[g + k * L] = p.lower[i + k * Lz];
            r.hi[g + k * L] = p.upper[i + k * Lz];
        }
        // Probabilities, scores and diagnostics exist only for two groups or more; with one group
        // they stay NaN.
        if (J >= 2) {
            r.p_mean[g] = p.prob[i];
            // With three groups or more the joint probability is prob's second column; with two,
            // prob has a single column and the joint frequency is kept apart in p.joint.
            r.p_joint[g] = J >= 3 ? p.prob[i + Lz] : p.joint[i];
            r.p_mean_mcse[g] = p.mcse[i];
            // The second half of mcse, offset Lz, holds the errors of the joint frequency.
            r.p_joint_mcse[g] = p.mcse[i + Lz];
            r.rhat[g] = p.rhat[i];
            r.score_mean[g] = score_mean[i];
            r.score_joint[g] = score_joint[i];
            r.q_mean[g] = q_mean[i];
            r.q_joint[g] = q_joint[i];
            r.ess[g] = p.ess[i];
            r.rhat_flag[g] = p.rhat_flag[i];
        }
    }
    if (!broken.empty())
        r.warnings.push_back({kWarnNotFinite, -1, -1, static_cast<std::int64_t>(broken.size()),
                              "the draws of " + count(broken.size(), " row", " rows") +
                                  " became non-finite (their results are NaN); rows " +
                                  number_list(broken) +
                                  ".  The variance rates shared by all rows may have stopped moving "
                                  "then, so the other rows' results are doubtful too"});
    // Only the rate traces and acceptance counts are handed on, moved rather than copied; the draw
    // stores are freed with chains.
    r.traces.resize(chains.rec.size());
    for (std::size_t c = 0; c < chains.rec.size(); ++c) {
        ChainRecord& from = chains.rec[c];
        ChainRecord& to = r.traces[c];
        to.J = from.J;
        to.T = from.T;
        to.B = from.B;
        to.rate = std::move(from.rate);
        to.accepted = std::move(from.accepted);
    }
    return AnalysisStatus::ok;
}

}  // namespace kestrum::analysis
