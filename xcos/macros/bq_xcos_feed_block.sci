// A source block that feeds the rows of U over ports of widths W.
function blk = bq_xcos_feed_block(U, W)
    model = scicos_model(sim = list("bq_xcos_feed", 4), out = W(:), out2 = ones(W(:)), ..
                         outtyp = ones(W(:)), evtin = 1, dstate = 0, rpar = U(:), ..
                         ipar = [size(U, 1); size(U, 2)], blocktype = "d", dep_ut = [%f %f]);
    blk = standard_define([2 2], model, [], []);
    blk.gui = "BQ_XCOS_FEED";
endfunction
