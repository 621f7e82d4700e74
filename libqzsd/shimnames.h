// The OpenSSL 3 functions the TLS-capable daemon programs call, by library: the binder makes
// one slot for each and binds it from the loaded library. Version functions first (bound as
// soon as libcrypto is open); OpenSSL 1.0.2's SSLeay, ERR_load_crypto_strings and the locking,
// thread-id and cleanup calls have no counterpart to bind: OpenSSL 3 initialises and locks for
// itself. A name missing here is a link error of the daemon programs, which link no OpenSSL.
#pragma once

#define ZINQSHIM_CRYPTO_VERSION(X)                                                                 \
    X(OpenSSL_version_num) X(OpenSSL_version) X(ERR_get_error) X(ERR_error_string_n)
#define ZINQSHIM_CRYPTO(X)                                                                         \
    X(ERR_get_error_all) X(ERR_clear_error) X(BIO_new_mem_buf) X(BIO_free) X(BIO_ctrl)             \
    X(BIO_new_socket) X(BIO_new) X(BIO_s_mem) X(BIO_write) X(PEM_read_bio_X509)                    \
    X(PEM_read_bio_PrivateKey) X(PEM_write_bio_X509) X(PEM_write_bio_PrivateKey)                   \
    X(d2i_PKCS12_bio) X(d2i_X509_bio) X(i2d_X509) X(PKCS12_parse) X(PKCS12_free) X(X509_free)      \
    X(X509_new) X(X509_dup) X(X509_up_ref) X(X509_cmp) X(X509_check_private_key)                   \
    X(X509_get_extension_flags) X(X509_STORE_CTX_get_error) X(X509_STORE_CTX_get_current_cert)    \
    X(X509_NAME_oneline) X(X509_NAME_add_entry_by_txt) X(X509_get_subject_name)                    \
    X(X509_get_issuer_name) X(X509_set_issuer_name) X(X509_get_serialNumber) X(X509_set_version)   \
    X(X509_set_pubkey) X(X509_getm_notBefore) X(X509_getm_notAfter) X(X509_gmtime_adj)             \
    X(X509_add_ext) X(X509_sign) X(X509_EXTENSION_free) X(X509V3_EXT_conf_nid) X(X509V3_set_ctx)   \
    X(ASN1_INTEGER_set) X(ASN1_INTEGER_get) X(ASN1_TIME_print) X(X509_get_version)                 \
    X(X509_get0_serialNumber) X(X509_get0_notBefore) X(X509_get0_notAfter) X(X509_get0_pubkey)     \
    X(EVP_PKEY_get_bits) X(EVP_PKEY_get_base_id) X(EVP_PKEY_missing_parameters) X(EVP_PKEY_free) X(EVP_PKEY_Q_keygen) X(EVP_PKEY_CTX_new_from_name)        \
    X(EVP_PKEY_CTX_free) X(EVP_PKEY_paramgen_init) X(EVP_PKEY_CTX_set_dh_nid)                      \
    X(EVP_PKEY_paramgen) X(EVP_sha256) X(EVP_aes_256_cbc) X(OSSL_PROVIDER_load)                    \
    X(OSSL_PROVIDER_unload) X(RAND_seed) X(RAND_status) X(RAND_poll) X(RAND_bytes)                 \
    X(OPENSSL_sk_num) X(OPENSSL_sk_value) X(OPENSSL_sk_pop_free) X(OPENSSL_cleanse)                \
    X(OPENSSL_thread_stop) X(CRYPTO_free) X(EVP_EncodeBlock) X(EVP_Digest) X(EVP_md5)
#define ZINQSHIM_SSL(X)                                                                            \
    X(OPENSSL_init_ssl) X(TLS_method) X(TLS_client_method) X(TLS_server_method) X(SSL_CTX_new)     \
    X(SSL_CTX_free) X(SSL_CTX_ctrl) X(SSL_CTX_set_cipher_list) X(SSL_CTX_set_quiet_shutdown)       \
    X(SSL_CTX_set_options) X(SSL_CTX_set_verify) X(SSL_CTX_set0_tmp_dh_pkey) X(SSL_new)            \
    X(SSL_free) X(SSL_set_bio) X(SSL_use_certificate) X(SSL_use_PrivateKey)                        \
    X(SSL_check_private_key) X(SSL_connect) X(SSL_accept) X(SSL_read) X(SSL_write)                 \
    X(SSL_get_error) X(SSL_get1_peer_certificate) X(SSL_get_version) X(SSL_want)
