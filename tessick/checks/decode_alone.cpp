// Linked with every object of tessick/decode and nothing of Tessick above it (see
// tessick/CMakeLists.txt): that it links at all shows that the decoders and the archive
// stream call nothing of the run. It does nothing when run.
int main() { return 0; }
