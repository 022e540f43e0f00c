#!/usr/bin/env bash
# Run by hand, not a CI stage: applies one-line changes ("mutations") to the
# product, one at a time, and demands that each fails at least one test:
# the unit tests first, and when they all pass, the whole suite (the
# end-to-end tests run the real programs on real files, as most faults of
# the readers and tables are only seen there). A mutation that every test
# survives shows a fault the tests would miss. Works on a copy of the tree
# (build-mutations/tree), so the working tree is never touched; prints one
# line per mutation and exits 1 when one survives or no longer applies.
#   tests/ci/mutations.sh            # all of them
#   tests/ci/mutations.sh 3 7        # only mutations 3 and 7
source "$(dirname "$0")/lib.sh"

# file | text | replacement | what it breaks. The file may be several,
# separated by blanks: the mutation goes to the one that holds the text (a
# routine that moves between files keeps its mutation).
mutations=(
  "src/normal/first_stage.cpp|static_cast<double>(2 * n)|static_cast<double>(n)|shrink factor 1 - 1/n instead of 1 - 1/(2n)"
  "src/normal/exponents.cpp|static_cast<double>(counts[k] - allele) - mu_star[k]|static_cast<double>(counts[k] - allele) - mu_star[k] - 0.5|shifted deviation off by one half"
  "src/normal/exponents.cpp|d[k] = allele_counts[l][k] - mu[k];|d[k] = allele_counts[l][k] - mu[k] - 0.5;|baseline deviation off by one half"
  "include/thresholds.h|range_stop_change = 1e-4|range_stop_change = 1e-3|range rule at a change of 1e-3"
  "include/thresholds.h|exponent_range = 300|exponent_range = 301|range rule at a spread of 301"
  "include/thresholds.h|converged_change = 1e-10|converged_change = 1e-9|convergence at a change of 1e-9"
  "include/thresholds.h|smallest_first_stage_weight = 1e-6|smallest_first_stage_weight = 1e-7|refusal below 1e-7"
  "src/maxent/constraints.cpp|if (!weights_finite(Rh_hat, H)) return refused_weight_infinite;|if (!weights_finite(Rh_hat, H)) return 0;|an infinite first-stage weight accepted"
  "include/thresholds.h|exponent_floor = -250.0|exponent_floor = -251.0|clamp at -251"
  "src/linalg/inverse.cpp|if (std::fabs(new_p[i][b]) > d) p = i;|if (std::fabs(new_p[i][b]) > d \&\& p < 0) p = i;|pivot: the first row that beats the diagonal"
  "src/normal/moments.cpp|static_cast<double>(N - 1)|static_cast<double>(N)|covariance divisor N"
  "src/maxent/refine.cpp|p_hat[g] = w.before.p[g] / w.Rh_hat[g];|p_hat[g] = w.after.p[g] / w.Rh_hat[g];|final estimate from lambda1"
  "src/maxent/quasi_newton.cpp|double matrix1 = matrix0 - uo / c;|double matrix1 = matrix0 + uo * dFHF;|BFGS: u u' times dFHF, not divided by c"
  "src/linalg/kernels.cpp|if (!(v[i] >= lo))|if (v[i] < lo)|min_max: a NaN never becomes the minimum"
  "src/maxent/quasi_newton.cpp|step_size = m > 1 ? 1.0 / m : 1.0;|step_size = !(m <= 1) ? 1.0 / m : 1.0;|step_scale: a NaN maximum scales the step"
  "src/maxent/constraints.cpp|ks[1 + j] = mu[j] / C;|ks[1 + j] = mu[j] * (1.0 / C);|allele targets by a reciprocal"
  "src/normal/first_stage.cpp|walk[((h & tile_mask) << T)|walk[((h & (tile_mask & 1)) << T)|first stage: weights put back from the first two tiles only (13 loci and more)"
  "src/ml/likelihood.cpp|T d = in.u[a] + Gaa - 2.0 * Gf;|T d = in.u[a] + Gaa + 2.0 * Gf;|fit gradient: sign of the f f^T term"
  "src/ml/likelihood.cpp|grad[t++] = 2.0 * G[c * q + a];|grad[t++] = G[c * q + a];|fit gradient: pair term counted once"
  "src/ml/likelihood.cpp|w.depth_slope[a] = g.depth_w[a] * (1.0 - 2.0 * fo[a]);|w.depth_slope[a] = g.depth_w[a];|fit gradient: depth term without its derivative"
  "src/ml/family.cpp|upper[h] = (theta[h] + ck) + upper[h];|upper[h] = theta[h] + upper[h];|family exponents without the allele term"
  "src/ml/likelihood.cpp|h = h - Sm * Q[a * q + c];|h = h - (Sm / pools) * Q[a * q + c];|fit Hessian: the residuals' term of one pool, not of the group"
  "src/vcf/fields.cpp|int32_t d = r.dp[static_cast<std::size_t>(s) * dp_per];|int32_t d = r.dp[i * dp_per];|FORMAT/DP read by pool index, not by the sample's column"
  "src/vcf/records.cpp src/genome/site_group.cpp|if (group.bad > 0) {|if (0) {|a readable record used beside an unreadable one at its position"
  "src/vcf/regions.cpp|if (g.from >= reach)|if (g.from > reach + reach)|a region starting past the index's reach handed to htslib"
  "src/ml/fit.cpp|return tau / static_cast<double>(std::max(pools, 1LL)) + k.exponent_ridge;|return tau + k.exponent_ridge;|fit prior: tau not divided by the pools, N times too strong"
  "src/ml/likelihood.cpp|      for (int l = 0; l < count; l++) x += (*h)[l];|      for (int l = 1; l < count; l++) x += (*h)[l];|fit Hessian: the first lane's shares dropped"
  "src/vcf/records.cpp|site.marker.ref = r.rec->d.allele[0];|site.marker.ref = r.rec->d.allele[1]; site.marker.alt = r.rec->d.allele[0]; if (0)|VCF reader: REF and ALT letters swapped"
  "src/batch/pipeline.cpp|if (commit_output_files(files, table_kinds, message) != 0)|if (commit_output_files(files, table_alleles, message) != 0)|folder and window runs: the allele (and window) table never renamed into place"
  "src/batch/tables.cpp|!(r.frequency[k] >= options.min_freq)|!(r.frequency[k] > options.min_freq)|--min-freq drops a frequency equal to X"
  "src/genome/windows.cpp|if (j > 0) skipped += site.skipped_before;|skipped += site.skipped_before;|a window's skipped count takes the records before its first SNP"
  "src/batch/tables.cpp|fa >= 1.0 - fixed_allele_margin|fa > 1.0|pair table: a locus fixed at 1 taken as polymorphic"
  "src/batch/tables.cpp|std::to_string(pb - pa)|std::to_string(pa - pb)|pair table: the distance of two SNPs with the wrong sign"
  "src/batch/output_file.cpp|{\".tbi\", \".csi\"}|{\".csi\"}|a replaced .gz table keeps the old .tbi"
  "src/batch/output_file.cpp|{\".tbi\", \".csi\"}|{\".tbi\"}|a replaced .gz table keeps the old .csi"
  "src/ml/fit.cpp|return (lambda <= -lambda_bound \&\& gradient > 0.0)|return (0)|fit: an exponent at -40 pushed outward is not held"
  "src/vcf/reader.cpp src/vcf/fields.cpp|r.dp[static_cast<std::size_t>(s) * dp_per]|r.dp[static_cast<std::size_t>(i) * dp_per]|VCF reader: FORMAT/DP read by pool index, not the sample's column"
  "src/genome/filter.cpp|d < filter.min_depth;|d <= filter.min_depth;|--min-depth drops a depth equal to N"
  "src/genome/filter.cpp|d > filter.max_depth;|d >= filter.max_depth;|--max-depth drops a depth equal to N"
  "src/genome/filter.cpp|std::fmin(f, 1.0 - f) >= filter.min_maf|std::fmin(f, 1.0 - f) > filter.min_maf|--min-maf drops a site exactly at X"
  "src/vcf/reader.cpp src/vcf/records.cpp|if (bcf_has_filter(r.hdr, r.rec, const_cast<char *>(f.c_str())) == 1) return 1;|return bcf_has_filter(r.hdr, r.rec, const_cast<char *>(f.c_str())) == 1;|-f A,B looks only at the first name"
  "src/batch/tables.cpp|if (std::isfinite(x))|if (!std::isnan(x))|an infinity written as inf"
  "src/batch/data_set.cpp|fit_options.select_drop = options.select_drop;|;|--select never reaches the fit"
  "src/long/candidates.cpp|shared = end - c.start;|shared = end - c.start - 1;|candidate join: chains agree on one SNP too few of the shared ones"
  "src/long/fit.cpp|  m.groups = groups;|  m.groups.assign(groups.begin() + 1, groups.end());|candidate fit: the first pool dropped"
  "src/ml/bootstrap.cpp|most[m] = std::max(sorted_quantile(x, replicates, 0.975), mu[m]);|most[m] = std::max(sorted_quantile(x, replicates, 0.5), mu[m]);|bootstrap: the moments' box up to their median only"
  "src/ml/haplotype_bounds.cpp|s.at(1 + 2 * m, s.columns) = most[m];|s.at(1 + 2 * m, s.columns) = least[m];|haplotype ranges: the box's upper side at its lower"
  "src/ml/bootstrap.cpp|std::uint64_t key = mix(mix(seed) ^ static_cast<std::uint64_t>(replicate));|std::uint64_t key = mix(mix(seed));|bootstrap: every replicate draws the same pools"
  "src/ml/uncertainty.cpp|double centre = (c + z2 / (2.0 * n)) / shrink;|double centre = c;|allele interval: Wald's centre in Wilson's interval"
  "src/genome/filter.cpp|else removed->above++;|else removed->below++;|the tally counts --max-depth's removals as --min-depth's"
)

tree="$ROOT/build-mutations/tree"
dir="$ROOT/build-mutations/build"
note "copy of the tree in $tree"
rm -rf "$tree" && mkdir -p "$tree"
git ls-files -co --exclude-standard | tar -cf - -T - | tar -xmf - -C "$tree"  # -m: newer than any earlier build
mkdir -p "$dir"
ensure_htslib
cmake -S "$tree" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DPOOLEDHAP_TESTS=ON -DPOOLEDHAP_VCF=ON \
  >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; fail "configure of $dir"; }
# unit_tests and e2e_tests, and the programs the latter run.
build_tests() { cmake --build "$dir" -j "$JOBS" --target unit_tests e2e_tests >"$1" 2>&1; }
# The whole suite but the Python checks of the documents and the install
# test (it builds a tree of its own, some 40 s of processor time a mutant).
whole_suite() { ctest --test-dir "$dir" -j "$JOBS" -LE "python|install" --output-on-failure >"$1" 2>&1; }
build_tests "$dir/build.log" || { tail -n 40 "$dir/build.log"; fail "the unmutated tree does not build"; }
"$dir/tests/unit_tests" --gtest_brief=1 >"$dir/unit.log" 2>&1 ||
  { tail -n 40 "$dir/unit.log"; fail "the unit tests fail on the unmutated tree"; }
whole_suite "$dir/suite.log" || { tail -n 40 "$dir/suite.log"; fail "the suite fails on the unmutated tree"; }

selected=("$@")
survived=0
for k in "${!mutations[@]}"; do
  number=$((k + 1))
  if [ ${#selected[@]} -gt 0 ] && ! printf '%s\n' "${selected[@]}" | grep -qx "$number"; then continue; fi
  IFS='|' read -r files text replacement what <<<"${mutations[$k]}"
  # The file of the list that holds the text once, kept as FILE.orig.
  if ! file=$(python3 - "$tree" "$files" "$text" "$replacement" <<'PY'
import shutil, sys
tree, files = sys.argv[1], sys.argv[2].split()
text, replacement = sys.argv[3].replace("\\&", "&"), sys.argv[4].replace("\\&", "&")
for name in files:
    try:
        s = open(tree + "/" + name).read()
    except OSError:
        continue
    if s.count(text) == 1:
        shutil.copy2(tree + "/" + name, tree + "/" + name + ".orig")
        open(tree + "/" + name, "w").write(s.replace(text, replacement))
        print(name)
        sys.exit(0)
sys.exit(1)
PY
  )
  then
    printf '%2d  DOES NOT APPLY  %s (%s)\n' "$number" "$what" "$files"
    survived=1
    continue
  fi
  if ! build_tests "$dir/build-$number.log"; then
    result="caught (build fails)"
  elif ! "$dir/tests/unit_tests" --gtest_brief=1 >"$dir/unit-$number.log" 2>&1; then
    failed=$(grep '^\[  FAILED  \] [A-Za-z]' "$dir/unit-$number.log" | sed 's/ (.*//' | sort -u | wc -l)
    first=$(grep -m1 '^\[  FAILED  \] [A-Za-z]' "$dir/unit-$number.log" | sed 's/^\[  FAILED  \] //; s/ (.*//')
    result="caught by $failed unit test(s), e.g. $first"
  elif whole_suite "$dir/suite-$number.log"; then
    result="SURVIVED"
    survived=1
  else
    failed=$(grep -c '\*\*\*Failed\|\*\*\*Exception\|\*\*\*Timeout' "$dir/suite-$number.log" || true)
    first=$(grep -m1 '\*\*\*Failed\|\*\*\*Exception\|\*\*\*Timeout' "$dir/suite-$number.log" |
      sed 's/^ *[0-9/]* *Test *#[0-9]*: //; s/ \.\.\..*//')
    result="caught by $failed test(s) of the suite, e.g. $first"
  fi
  mv "$tree/$file.orig" "$tree/$file"
  touch "$tree/$file"  # newer than the mutated build, so the next build takes it
  printf '%2d  %-40s %s\n' "$number" "$what" "$result"
done
# Leave the copy built as it was.
build_tests /dev/null || true
[ "$survived" -eq 0 ] || fail "a mutation survived every test or no longer applies"
stage_done
