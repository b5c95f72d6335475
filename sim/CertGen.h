#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kivsim {

// A self-signed certificate and its private key, both PEM.
struct Certificate
{
    QByteArray certPem;
    QByteArray keyPem;
};

// Makes an EC P-256 key and a self-signed certificate for the given host names and IP addresses,
// valid from an hour ago for 30 days. It may serve as its own trust anchor.
bool GenerateSelfSigned(const QStringList& names, Certificate* out, QString* error);

} // namespace kivsim
