// A block inside Scilab calls our libmx: its mxGetPr is the one in libmx.so,
// while the process also offers Scilab's own, and it reads its parameter.
exec(getenv("BQ_XCOS_TESTS") + "/prelude.sce", -1);
[Y, t] = bq_xcos_drive("bq_which_mx", list(2.5), 2, [], 3, 1, getenv("BQ_XCOS_FIXTURES"));
bq_check(Y(1, 1) == 1, "the block bound an mxGetPr that is not in our libmx.so");
bq_check(Y(1, 2) == 1, "the process offers no mxGetPr of Scilab''s: the test shows nothing");
bq_check(Y(1, 3) == 2.5, msprintf("the block read %g as its parameter, not 2.5", Y(1, 3)));
mprintf("the block''s mxGetPr is ours\n");
