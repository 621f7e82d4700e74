// Marks the client-library flavour of the core. The daemons link their own flavour files in
// place of the ones in this folder, with the same function names.
