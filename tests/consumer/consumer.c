/* A host linked with the interposer as a needed library: opens the system's
   libssl for global use and reports whether it joined the global scope. */
#include <dlfcn.h>
#include <stdio.h>

int main(void) {
    void *handle = dlopen("libssl.so.3", RTLD_NOW | RTLD_GLOBAL);
    if (handle == NULL) {
        printf("open=fail error=%s\n", dlerror());
        return 1;
    }
    printf("ssl_global=%s\n", dlsym(RTLD_DEFAULT, "SSL_CTX_new") != NULL ? "yes" : "no");
    return 0;
}
