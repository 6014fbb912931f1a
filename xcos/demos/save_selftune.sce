// Saves the demo loop as an Xcos diagram file that the Xcos GUI opens:
//   scilab -nw -nb -f xcos/demos/save_selftune.sce -quit </dev/null
// Saving needs Scilab's Java part (Debian package scilab) and a display
// (xvfb-run -a in front, package xvfb, where there is none): scilab-cli
// refuses xcosDiagramToScilab. Writes out/selftune.zcos (or BQ_XCOS_ZCOS).
// The loader: BQ_XCOS_LOADER, else the build's beside this checkout, else
// the installed toolbox's (this folder's parent).
bqdemo_here = get_absolute_file_path("save_selftune.sce");
bqdemo_loader = bqdemo_here + "../../build/xcos/loader.sce";
if ~isfile(bqdemo_loader) then
    bqdemo_loader = bqdemo_here + "../loader.sce";
end
exec(getenv("BQ_XCOS_LOADER", bqdemo_loader), -1);
bqdemo_zcos = getenv("BQ_XCOS_ZCOS", "out/selftune.zcos");
mkdir(fileparts(bqdemo_zcos));
xcosDiagramToScilab(bqdemo_zcos, bq_xcos_selftune(1, [6 11 6 1], 0, 1, 10001));
mprintf("wrote %s: xcos(""%s"") opens it\n", bqdemo_zcos, bqdemo_zcos);
