// The self-tuning loop of examples/selftune.toml as an Xcos diagram, from
// Xcos's own blocks around BQ_LOOPCTL, BQ_ESTIM and BQ_CRIT:
//   GEN_SQR setpoint -> (+ -) -> BQ_LOOPCTL -> (+ +) -> DLR process -> y
//   BQ_PRBS dither ------------------------------^       |
//   y -> (-) and BQ_ESTIM port 2; the process input -> DOLLAR_m -> BQ_ESTIM
//   port 1; BQ_ESTIM -> BQ_CRIT -> BQ_LOOPCTL port 2
// num, den: the continuous process (descending powers of s); dead: its dead
// time in samples; T: the sample period; hits: the samples simulated (the
// final time is (hits - 1) * T). Optional: setpoint = [low, high,
// wave_period] ([0, 1, 400]) and dither = [amplitude, seed] ([0.4, 7]).
// One clock of period T drives every block; scopes show the setpoint, y
// and u in the GUI; TOWS_c blocks keep the logged signals for
// bq_xcos_selftune_run.
function scs_m = bq_xcos_selftune(num, den, dead, T, hits, setpoint, dither)
    if argn(2) < 6 then
        setpoint = [0, 1, 400];
    end
    if argn(2) < 7 then
        dither = [0.4, 7];
    end
    if hits < 1 | hits <> round(hits) then
        error(msprintf("bq_xcos_selftune: %g hits: give a whole number of 1 or more", hits));
    end
    [bz, az] = bq_xcos_zoh(num, den, T, dead);
    scs_m = scicos_diagram();
    scs_m.props.title = "bq_selftune";
    scs_m.props.tf = (hits - 1) * T + T / 2;

    clk = SampleCLK("define");
    clk.graphics.exprs = [bq_xcos_text(T); "0"];
    clk.model.rpar = [T; 0];
    sp = GEN_SQR("define");
    // rule 2: the high level first, as bqsim's square block starts.
    sp.graphics.exprs = [bq_xcos_text(setpoint(1)); bq_xcos_text(setpoint(2)); "2"; ..
                         bq_xcos_text(setpoint(3))];
    err = SUMMATION("define");
    ctl = BQ_LOOPCTL("define");
    ctl.graphics.exprs = bq_xcos_text(T);
    dith = BQ_PRBS("define");
    dith.graphics.exprs = [bq_xcos_text(T); bq_xcos_text(dither(1)); bq_xcos_text(dither(2))];
    pin = SUMMATION("define");
    pin.graphics.exprs = "[1;1]";
    pin.model.ipar = [1; 1];
    plant = DLR("define");
    plant.graphics.exprs = [bq_xcos_poly_text(bz); bq_xcos_poly_text(az)];
    delay = DOLLAR_m("define");
    est = BQ_ESTIM("define");
    est.graphics.exprs = bq_xcos_text(T);
    crit = BQ_CRIT("define");
    crit.graphics.exprs = bq_xcos_text(T);
    // In the GUI: setpoint and y in one scope, u in another.
    mux = MUX("define");
    yscope = CSCOPE("define");
    yscope.graphics.exprs([5 6 7]) = ["-0.5"; "2"; "1000"];
    uscope = CSCOPE("define");
    uscope.graphics.exprs([5 6 7]) = ["-10"; "10"; "1000"];
    objs = list(clk, sp, err, ctl, dith, pin, plant, delay, est, crit, mux, yscope, uscope);
    // Places for the GUI, in the loop's order: the forward path on one row,
    // the estimation below it, the scopes above.
    places = [0 150; 0 60; 80 60; 160 60; 160 0; 240 60; 320 60; 240 -80; 320 -80; 240 -160; ..
              400 140; 480 140; 480 220];
    for i = 1:size(objs)
        o = objs(i);
        o.graphics.orig = places(i, :);
        objs(i) = o;
    end
    // The log: bqsim's column names for the same signals, and their sinks.
    logged = list(list("setpoint:0", 1), list("plant:0", 1), list("controller:0", 1), ..
                  list("estimator:0", 6), list("critical:0", 2), list("plant_input:0", 1));
    sinks = [];
    for i = 1:size(logged)
        sink = TOWS_c("define");
        sink.graphics.exprs = [string(hits); "bqst" + string(i); "0"];
        objs($ + 1) = sink;
        sinks = [sinks; size(objs)];
    end
    links = list();
    // Signals: [block, port] -> rows of [block, port].
    [objs, links] = bq_xcos_fan(objs, links, [2 1], [3 1; 11 1; sinks(1) 1], 1);
    [objs, links] = bq_xcos_fan(objs, links, [7 1], [3 2; 9 2; 11 2; sinks(2) 1], 1);
    [objs, links] = bq_xcos_fan(objs, links, [3 1], [4 1], 1);
    [objs, links] = bq_xcos_fan(objs, links, [11 1], [12 1], 1);
    [objs, links] = bq_xcos_fan(objs, links, [4 1], [6 1; 13 1; sinks(3) 1], 1);
    [objs, links] = bq_xcos_fan(objs, links, [5 1], [6 2], 1);
    [objs, links] = bq_xcos_fan(objs, links, [6 1], [7 1; 8 1; sinks(6) 1], 1);
    [objs, links] = bq_xcos_fan(objs, links, [8 1], [9 1], 1);
    [objs, links] = bq_xcos_fan(objs, links, [9 1], [10 1; sinks(4) 1], 1);
    [objs, links] = bq_xcos_fan(objs, links, [10 1], [4 2; sinks(5) 1], 1);
    // The clock, to every block with an event input.
    clocked = [4; 5; 7; 8; 9; 10; 12; 13; sinks];
    [objs, links] = bq_xcos_fan(objs, links, [1 1], [clocked, ones(clocked)], 5);
    scs_m = bq_xcos_wire(scs_m, objs, links);
endfunction
