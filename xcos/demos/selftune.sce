// The self-tuning loop of examples/selftune.toml as an Xcos diagram,
// simulated headless for 10^4 sample hits (10,001 hits, t = 0 ... 10000, as
// `bqsim run` does), its log written as CSV under bqsim's column names:
//   scilab-cli -nb -f xcos/demos/selftune.sce -quit </dev/null
// It writes out/xcos_selftune.csv (or BQ_XCOS_CSV).
// The loader: BQ_XCOS_LOADER, else the build's beside this checkout, else
// the installed toolbox's (this folder's parent).
bqdemo_here = get_absolute_file_path("selftune.sce");
bqdemo_loader = bqdemo_here + "../../build/xcos/loader.sce";
if ~isfile(bqdemo_loader) then
    bqdemo_loader = bqdemo_here + "../loader.sce";
end
exec(getenv("BQ_XCOS_LOADER", bqdemo_loader), -1);
// scicos reports a diagram's compile errors through messagebox, silent here.
funcprot(0);
function messagebox(msg, varargin)
    mprintf("messagebox: %s\n", strcat(string(msg), " "));
endfunction
bqdemo_csv = getenv("BQ_XCOS_CSV", "out/xcos_selftune.csv");
mkdir(fileparts(bqdemo_csv));
// 1 / ((s+1)(2s+1)(3s+1)), no dead time, period 1
bqdemo_log = bq_xcos_selftune_run(bq_xcos_selftune(1, [6 11 6 1], 0, 1, 10001), bqdemo_csv);
mprintf("Xcos self-tuning loop: %d hits, period 1, t = 0 ... %g\n", size(bqdemo_log, 1), bqdemo_log($, 1));
mprintf("  final critical gain %.6g, critical period %.6g\n", 1e4 * bqdemo_log($, 11), bqdemo_log($, 12));
mprintf("wrote %s\n", bqdemo_csv);
