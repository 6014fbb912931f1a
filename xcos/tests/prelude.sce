// Every Xcos test starts here: the host's loader, messagebox replaced so that
// scicos's compile errors print in scilab-cli, and the test's helpers.
exec(getenv("BQ_XCOS_LOADER"), -1);
funcprot(0);
function messagebox(msg, varargin)
    mprintf("messagebox: %s\n", strcat(string(msg), " "));
endfunction

// Whether a and b are the same doubles bit for bit, element by element: the
// sign of zero counts, any NaN equals any NaN.
function s = bq_same(a, b)
    s = (a == b & (a <> 0 | (1 ./ a) == (1 ./ b))) | (isnan(a) & isnan(b));
endfunction

function bq_check(ok, message)
    if ~ok then
        error(message);
    end
endfunction

// The message of the error `code` (a string to execstr) raises, as one
// string and as its lines; an error if it raises none.
function [m, msglines] = bq_error_of(code)
    ierr = execstr(code, "errcatch");
    bq_check(ierr <> 0, "no error from: " + code);
    msglines = lasterror();
    m = strcat(msglines, " ");
endfunction
