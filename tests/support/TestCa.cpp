#include <tests/support/TestCa.h>

#include <tests/support/Subprocess.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace {

void RunOrDie(const std::vector<std::string>& argv, const std::string& log)
{
    int rc = Subprocess::Run(argv, log);
    if (rc != 0) {
        std::fprintf(stderr, "TestCa: %s failed (%d), see %s\n", argv.size() > 1 ? argv[1].c_str() : "openssl", rc,
                     log.c_str());
        std::abort();
    }
}

} // namespace

TestCa::TestCa(std::string dir) : dir_(std::move(dir))
{
    ca_cert_ = dir_ + "/ca.pem";
    ca_key_ = dir_ + "/ca.key";
    std::string conf = Config("ca", "Vexamund Test CA", "", true);
    RunOrDie({"openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-days", "2", "-config", conf, "-extensions", "ext", "-keyout", ca_key_, "-out", ca_cert_},
             dir_ + "/openssl.log");
    ::chmod(ca_key_.c_str(), 0600);
}

std::string TestCa::Config(const std::string& stem, const std::string& name, const std::string& extra_san,
                           bool ca) const
{
    std::string path = dir_ + "/" + stem + ".cnf";
    std::ofstream out(path, std::ios::trunc);
    out << "[req]\ndistinguished_name = dn\nprompt = no\n"
        << "[dn]\nCN = " << name << "\n"
        << "[ext]\n";
    if (ca) {
        out << "basicConstraints = critical, CA:TRUE\n"
            << "keyUsage = critical, keyCertSign, cRLSign\n"
            << "subjectKeyIdentifier = hash\n";
    } else {
        out << "basicConstraints = critical, CA:FALSE\n"
            << "keyUsage = critical, digitalSignature, keyEncipherment\n"
            << "extendedKeyUsage = serverAuth\n"
            << "subjectAltName = DNS:" << name << (extra_san.empty() ? "" : ", " + extra_san) << "\n";
    }
    return path;
}

TestCa::Pair TestCa::Issue(const std::string& stem, const std::string& name, const std::string& extra_san) const
{
    Pair pair {dir_ + "/" + stem + ".pem", dir_ + "/" + stem + ".key"};
    std::string conf = Config(stem, name, extra_san, false);
    std::string csr = dir_ + "/" + stem + ".csr";
    std::string log = dir_ + "/openssl.log";
    RunOrDie({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-config", conf, "-keyout", pair.key, "-out", csr},
             log);
    RunOrDie({"openssl", "x509", "-req", "-in", csr, "-CA", ca_cert_, "-CAkey", ca_key_, "-CAcreateserial", "-days",
              "2", "-extfile", conf, "-extensions", "ext", "-out", pair.cert},
             log);
    ::chmod(pair.key.c_str(), 0600);
    return pair;
}

TestCa::Pair TestCa::SelfSigned(const std::string& stem, const std::string& name, const std::string& extra_san) const
{
    Pair pair {dir_ + "/" + stem + ".pem", dir_ + "/" + stem + ".key"};
    std::string conf = Config(stem, name, extra_san, false);
    RunOrDie({"openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-days", "2", "-config", conf, "-extensions", "ext", "-keyout", pair.key, "-out", pair.cert},
             dir_ + "/openssl.log");
    ::chmod(pair.key.c_str(), 0600);
    return pair;
}
