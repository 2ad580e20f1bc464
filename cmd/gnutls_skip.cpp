// libcurl's dependencies (librtmp, libldap) load GnuTLS, whose constructor initializes it at start
// whether or not anything uses it: about 0.7 MB of resident pages (its code, p11-kit's module
// list, the priority strings). The bot never speaks RTMP or LDAP, and its TLS is OpenSSL's; those
// libraries initialize GnuTLS themselves before they use it. GnuTLS looks this weak symbol up
// before its implicit initialization; the executable's definition answers "skip".
extern "C" __attribute__((visibility("default"), used)) int _gnutls_global_init_skip() { return 1; }
