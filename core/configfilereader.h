#pragma once

#include <QDomElement>

// Every object configured from an element of the configuration file: `parse` reads the element and,
// as a rule, ends by calling `validate`, which checks that the mandatory settings were given.
// Owners hold such objects through their interfaces and destroy them through the virtual destructor.
class ConfigFileReader {
public:
    ConfigFileReader() = default;
    ConfigFileReader(const ConfigFileReader&) = default;
    ConfigFileReader& operator=(const ConfigFileReader&) = default;
    virtual ~ConfigFileReader() = default;

    virtual bool parse(const QDomElement& element) = 0;
    virtual bool validate() = 0;
};
