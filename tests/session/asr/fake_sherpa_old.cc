// Stands in for a recogniser library of another version.
extern "C" __attribute__((visibility("default"))) const char* SherpaOnnxGetVersionStr() { return "1.12.0"; }
