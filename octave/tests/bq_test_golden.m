## Every golden trace (tests/golden/manifest.txt), run through the Octave MEX
## block from a fresh load, gives bit for bit the stored output of `bqsim
## drive`: the sign of zero counts, any NaN equals any NaN.
function bq_test_golden (golden)
  check_reader ();
  entries = strsplit (fileread (fullfile (golden, "manifest.txt")), "\n");
  count = 0;
  for i = 1:numel (entries)
    entry = strtrim (regexprep (entries{i}, "#.*", ""));
    if (isempty (entry))
      continue;
    endif
    fields = strsplit (entry);
    [name, period, trace, input] = fields{:};
    T = str2double (period);
    in = dlmread (fullfile (golden, [input ".in.csv"]), ",", 1, 0);
    want = dlmread (fullfile (golden, [trace ".out.csv"]), ",", 1, 0);
    assert (rows (want) == rows (in), "%s: %d expected rows for %d inputs", trace, rows (want),
            rows (in));

    clear (name);  # a fresh load: the estimator's state at its load values
    feval (name, [], [], [], 0, T);
    got = zeros (size (want));
    for k = 1:rows (in)
      t = (k - 1) * T;
      got(k, :) = [t, feval(name, t, [], in(k, :), 3, T)'];
      feval (name, t, [], in(k, :), 2, T);
    endfor
    feval (name, [], [], [], 9, T);
    clear (name);

    same = typecast (got(:), "uint64") == typecast (want(:), "uint64") ...
           | (isnan (got(:)) & isnan (want(:)));
    [k, j] = ind2sub (size (got), find (! same, 1));
    assert (all (same), "%s.%s: hit %d, column %d: %.17g from Octave, %.17g stored", name,
            trace, k - 1, j, got(k, j), want(k, j));
    count += 1;
  endfor
  assert (count > 0, "no trace in %s", fullfile (golden, "manifest.txt"));
  printf ("%d golden traces match\n", count);
endfunction

## dlmread rounds decimal text correctly (textscan does not): a few strings
## next to rounding boundaries, subnormals and the texts bqsim writes for
## infinities and signed zero.
function check_reader ()
  cases = {"2.2250738585072011e-308", "000fffffffffffff"; "2.2250738585072012e-308", "0010000000000000";
           "4.9406564584124654e-324", "0000000000000001"; "2.4703282292062328e-324", "0000000000000001";
           "0.30000000000000004", "3fd3333333333334"; "9007199254740993", "4340000000000000";
           "1.7976931348623157e+308", "7fefffffffffffff"; "9.995000000000001", "4023fd70a3d70a3e";
           "-0", "8000000000000000"; "-inf", "fff0000000000000"; "inf", "7ff0000000000000"};
  file = [tempname() ".csv"];
  unwind_protect
    fid = fopen (file, "w");
    fprintf (fid, "x\n%s\n", strjoin (cases(:, 1)', "\n"));
    fclose (fid);
    values = dlmread (file, ",", 1, 0);
  unwind_protect_cleanup
    unlink (file);
  end_unwind_protect
  bits = cellstr (lower (dec2hex (typecast (values(:), "uint64"), 16)));
  for i = 1:rows (cases)
    assert (strcmp (bits{i}, cases{i, 2}), "dlmread reads %s as %s, not %s", cases{i, 1},
            bits{i}, cases{i, 2});
  endfor
endfunction
