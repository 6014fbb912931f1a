// Builds the toolbox with the project's CMake build (default preset, into
// build/ of the checkout): the host, the blocks, the genlib library and the
// toolbox folder build/xcos, whose loader.sce then loads it all.
//   exec("xcos/builder.sce", -1);
bqxcos_root = fullpath(get_absolute_file_path("builder.sce") + "..");
bqxcos_steps = ["cmake --preset default -DBQ_XCOS=ON", "cmake --build --preset default --target bq_xcos_all -j 4"];
for bqxcos_step = bqxcos_steps
    if host("cd """ + bqxcos_root + """ && " + bqxcos_step) <> 0 then
        error("builder.sce: """ + bqxcos_step + """ failed in " + bqxcos_root + ": see its output above");
    end
end
mprintf("built: exec(""%s/build/xcos/loader.sce"", -1) loads the toolbox\n", bqxcos_root);
clear bqxcos_root bqxcos_steps bqxcos_step;
