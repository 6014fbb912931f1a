// Text of the polynomial in z with the finite coefficients c (descending
// powers) that a block's exprs evaluate back to exactly these doubles.
function s = bq_xcos_poly_text(c)
    n = size(c, "*") - 1;
    s = strcat(msprintf("(%.17g)*z^%d\n", c(:), (n:-1:0)'), " + ");
endfunction
