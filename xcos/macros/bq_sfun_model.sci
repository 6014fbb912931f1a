// The model fields of a BQ_SFUN block from its settings: the host reads the
// library, the parameters and the block's activation and feedthrough from
// ipar and rpar (version 1 of their layout), and checks them against what the
// S-function declares.
function [model, ok] = bq_sfun_model(model, name, folder, params, inw, outw, ft, nx)
    ok = %t;
    if type(params) <> 15 then
        params = list(params);
    end
    rpar = [];
    dims = [];
    for i = 1:size(params)
        p = params(i);
        if type(p) <> 1 | ~isreal(p) then
            messagebox(msprintf("BQ_SFUN %s: dialog parameter %d is not a real matrix: give a list of real matrices", name, i));
            ok = %f;
            return
        end
        rpar = [rpar; p(:)];
        dims = [dims; size(p, 1); size(p, 2)];
    end
    if nx < 0 | nx <> round(nx) then
        messagebox(msprintf("BQ_SFUN %s: %g continuous states: give a count of 0 or more", name, nx));
        ok = %f;
        return
    end
    if nx > 0 then
        // The solver calls a continuous block at every step: no event input.
        model.evtin = [];
        model.dep_ut = [ft <> 0, %t];
    elseif size(model.state, "*") > 0 then
        // Back from continuous states: the event input of a sampled block.
        model.evtin = 1;
        model.dep_ut = [ft <> 0, %f];
    else
        model.dep_ut = [ft <> 0, model.dep_ut(2)];
    end
    model.state = zeros(nx, 1);
    model.rpar = rpar;
    model.ipar = [1; size(model.evtin, "*"); bool2s(model.dep_ut(1)); bool2s(model.dep_ut(2)); ..
                  size(params); dims; size(ascii(name), "*"); ascii(name)'; size(ascii(folder), "*"); ascii(folder)'];
endfunction
