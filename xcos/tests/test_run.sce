// The toolbox's own tests, run as Scilab runs a toolbox's: test_run over
// build/xcos/tests/unit_tests, each test in a Scilab of its own, headless,
// after the toolbox's loader.sce.
//
// test_run starts each test with SCI/bin/scilab, which Debian's scilab-cli
// lacks: while it runs, SCI names a folder of the test's own that links
// everything of Scilab's and adds a bin/scilab that runs scilab-cli.
function ok = bq_test_run(toolbox, work)
    real = SCI;
    SCI = work + "/sci";
    mkdir(SCI + "/bin");
    host("ln -sfn """ + real + """/* """ + SCI + """/");
    mputl(["#!/bin/sh"; "exec scilab-cli ""$@"""], SCI + "/bin/scilab");
    host("chmod +x """ + SCI + "/bin/scilab""");
    ok = test_run(toolbox, [], ["no_check_error_output", "show_error"]);
endfunction
if ~bq_test_run(getenv("BQ_XCOS_TOOLBOX"), getenv("BQ_XCOS_WORK")) then
    error("test_run: a test of the toolbox failed (see above)");
end
