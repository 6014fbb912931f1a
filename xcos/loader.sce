// Loads the installed S-function host for Xcos: exec this file.
bqxcos_here = get_absolute_file_path("loader.sce");
loadXcosLibs(); loadScicos();
link(bqxcos_here + "../../../lib/libbq_xcos.so", ["bq_sfun_xcos", "bq_xcos_feed", "bq_xcos_unload"], "c");
bqxcoslib = lib(bqxcos_here + "macros");
bq_xcos_add_palette();
clear bqxcos_here;
