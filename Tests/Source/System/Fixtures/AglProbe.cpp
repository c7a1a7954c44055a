// A shared library whose file name contains one of the words that select the
// modules listed in a crash report.
extern "C" int CvnAglProbe(int x) { return x * 3 + 1; }
