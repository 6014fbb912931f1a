// The one-block runner's source: at its k-th activation it outputs row k of
// the matrix in rpar (rows and columns in ipar), split over its output ports.
// It has no dialog: bq_xcos_drive makes it with bq_xcos_feed_block.
function [x, y, typ] = BQ_XCOS_FEED(job, arg1, arg2)
    x = [];
    y = [];
    typ = [];
    select job
    case "set" then
        x = arg1;
    case "define" then
        x = bq_xcos_feed_block(0, 1);
    end
endfunction
