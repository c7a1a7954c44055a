namespace Corvenal::Util { int k_placeholder = 0; }
