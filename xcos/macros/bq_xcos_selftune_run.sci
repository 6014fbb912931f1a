// Simulates a diagram of bq_xcos_selftune headless and returns its log, one
// row per hit: the time, then the signals under bqsim's column names for
// them (`bqsim run --output`). With csvfile, also writes the log there as CSV.
// Each run starts from freshly loaded blocks, as a `bqsim run` does: the
// estimator's state would otherwise carry over from the last run.
function [L, names] = bq_xcos_selftune_run(scs_m, csvfile)
    for name = ["bq_estim", "bq_crit", "bq_loopctl"]
        bq_xcos_unload(name);
    end
    Info = scicos_simulate(scs_m, list(), "nw");
    widths = [1, 1, 1, 6, 2, 1];
    signals = ["setpoint:0", "plant:0", "controller:0", "estimator:0", "critical:0", "plant_input:0"];
    L = [];
    names = "time";
    for i = 1:size(widths, "*")
        // scicos reports some failures through messagebox alone.
        if ~exists("bqst" + string(i)) then
            error("bq_xcos_selftune_run: the simulation gave no log (see the messages above)");
        end
        execstr("v = bqst" + string(i) + ";");
        if i == 1 then
            L = v.time;
        end
        L = [L, v.values];
        names = [names, signals(i) + "[" + string(0:widths(i) - 1) + "]"];
    end
    if argn(2) > 1 then
        csvWrite(L, csvfile, ",", ".", "%.17g", strcat(names, ","));
    end
endfunction
