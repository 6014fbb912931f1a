// Every golden trace, its inputs fed through the one-block runner from a fresh
// load of its block, gives the stored outputs bit for bit.
exec(getenv("BQ_XCOS_TESTS") + "/prelude.sce", -1);

// csvRead rounds decimal text correctly: values at rounding boundaries,
// subnormals, signed zero and the texts bqsim writes for infinities.
file = getenv("BQ_XCOS_WORK") + "/reader.csv";
mputl(["x"; "2.2250738585072011e-308"; "2.2250738585072012e-308"; "4.9406564584124654e-324"; ..
       "2.4703282292062328e-324"; "0.30000000000000004"; "9007199254740993"; ..
       "1.7976931348623157e+308"; "-0"; "-inf"; "inf"], file);
got = csvRead(file, ",", ".", "double", [], [], [], 1);
want = [2^-1022 - 2^-1074; 2^-1022; 2^-1074; 2^-1074; 0.1 + 0.2; 2^53; (2 - 2^-52) * 2^1023; ..
        -0; -%inf; %inf];
bq_check(and(bq_same(got, want)), "csvRead does not round decimal text correctly");

golden = getenv("BQ_GOLDEN");
entries = mgetl(golden + "/manifest.txt");
count = 0;
tic();
for i = 1:size(entries, "*")
    entry = stripblanks(entries(i));
    if entry == "" | part(entry, 1) == "#" then
        continue
    end
    fields = tokens(entry);
    [name, T, trace, input] = (fields(1), strtod(fields(2)), fields(3), fields(4));
    U = csvRead(golden + "/" + input + ".in.csv", ",", ".", "double", [], [], [], 1);
    W = csvRead(golden + "/" + trace + ".out.csv", ",", ".", "double", [], [], [], 1);
    select name
    case "bq_estim" then
        [inw, outw] = ([1; 1], 6);
    case "bq_crit" then
        [inw, outw] = (6, 2);
    case "bq_loopctl" then
        [inw, outw] = ([1; 2], 1);
    end
    bq_xcos_unload(name);
    [Y, t] = bq_xcos_drive(name, list(T), U, inw, outw, T);
    bq_check(and(size(Y) == size(W(:, 2:$))), msprintf("%s.%s: %d by %d outputs, %d by %d stored", ..
             name, trace, size(Y, 1), size(Y, 2), size(W, 1), size(W, 2) - 1));
    same = bq_same(Y, W(:, 2:$));
    if ~and(same) then
        [k, j] = find(~same, 1);
        error(msprintf("%s.%s: hit %d, column %d: %.17g from Xcos, %.17g stored", name, trace, ..
              k - 1, j, Y(k, j), W(k, j + 1)));
    end
    bq_check(max(abs(t - W(:, 1))) <= 1e-9 * max(1, max(abs(t))), trace + ": hit times differ");
    count = count + 1;
end
bq_check(count > 40, msprintf("only %d traces in %s/manifest.txt", count, golden));
mprintf("%d golden traces match (%.2f s)\n", count, toc());
