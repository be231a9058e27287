// Brand settings: product and shop names, tag line, version foot (applyBrandUI).
