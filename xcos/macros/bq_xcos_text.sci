// Text that Scilab evaluates back to exactly this real matrix, or list of
// them: a block's exprs are evaluated again before each run, and the
// default format would round the values to 10 digits.
function s = bq_xcos_text(v)
    if type(v) == 15 then
        parts = [];
        for i = 1:size(v)
            parts = [parts, bq_xcos_text(v(i))];
        end
        s = "list(" + strcat(parts, ", ") + ")";
        return
    end
    if isempty(v) then
        s = "[]";
        return
    end
    cells = msprintf("%.17g\n", v(:));
    cells = strsubst(strsubst(cells, "-inf", "-%inf"), "inf", "%inf");
    cells = strsubst(cells, "-%%inf", "-%inf");
    cells = strsubst(cells, "nan", "%nan");
    rows = [];
    cells = matrix(cells, size(v, 1), size(v, 2));
    for r = 1:size(v, 1)
        rows = [rows, strcat(cells(r, :), " ")];
    end
    s = "[" + strcat(rows, "; ") + "]";
endfunction
